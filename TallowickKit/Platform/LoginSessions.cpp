#include "TallowickKit/Platform/LoginSessions.hpp"

#include <systemd/sd-login.h>

#include <cstdlib>
#include <memory>

namespace tallowick {

namespace {

struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

} // namespace

std::optional<SeatSession> activeSessionOfSeat0() {
    char* rawSession = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &rawSession, &uid) < 0) return std::nullopt;
    OwnedText session(rawSession);
    if (!session) return std::nullopt;
    char* rawClass = nullptr;
    if (sd_session_get_class(session.get(), &rawClass) < 0) return std::nullopt;
    OwnedText sessionClass(rawClass);
    if (!sessionClass) return std::nullopt;
    return SeatSession{session.get(), static_cast<uint32_t>(uid), sessionClass.get()};
}

std::optional<SeatSession> sessionOfProcess(pid_t pid) {
    char* rawSession = nullptr;
    if (sd_pid_get_session(pid, &rawSession) < 0) return std::nullopt;
    OwnedText session(rawSession);
    if (!session) return std::nullopt;
    uid_t uid = 0;
    if (sd_session_get_uid(session.get(), &uid) < 0) return std::nullopt;
    std::string sessionClass;
    char* rawClass = nullptr;
    if (sd_session_get_class(session.get(), &rawClass) >= 0) {
        OwnedText owned(rawClass);
        if (owned) sessionClass = owned.get();
    }
    return SeatSession{session.get(), static_cast<uint32_t>(uid), sessionClass};
}

} // namespace tallowick
