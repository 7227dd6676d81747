/*
 * Asks systemd-logind, through sd-login, about sessions and seats. Strings that sd-login hands
 * back are `malloc`ed and are wrapped in `OwnedText` at once, so `free` runs on every return path.
 * Every lookup yields a `SeatSession` of session ID, uid and class, or none when a query fails.
 */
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
    // Fails, giving none, when seat0 does not exist or has no active session.
    if (sd_seat_get_active("seat0", &rawSession, &uid) < 0) return std::nullopt;
    OwnedText session(rawSession);
    if (!session) return std::nullopt;
    char* rawClass = nullptr;
    if (sd_session_get_class(session.get(), &rawClass) < 0) return std::nullopt;
    OwnedText sessionClass(rawClass);
    // Unlike `sessionByID`, a class that cannot be read here gives none, not an empty class.
    if (!sessionClass) return std::nullopt;
    return SeatSession{session.get(), static_cast<uint32_t>(uid), sessionClass.get()};
}

std::optional<SeatSession> sessionOfProcess(pid_t pid) {
    char* rawSession = nullptr;
    if (sd_pid_get_session(pid, &rawSession) < 0) return std::nullopt;
    OwnedText session(rawSession);
    if (!session) return std::nullopt;
    return sessionByID(session.get());
}

std::optional<SeatSession> sessionByID(const std::string& id) {
    uid_t uid = 0;
    // An empty ID is refused before asking logind.
    if (id.empty() || sd_session_get_uid(id.c_str(), &uid) < 0) return std::nullopt;
    std::string sessionClass;
    char* rawClass = nullptr;
    // The class is optional here: when it cannot be read, it is left empty instead of failing the
    // lookup.
    if (sd_session_get_class(id.c_str(), &rawClass) >= 0) {
        OwnedText owned(rawClass);
        if (owned) sessionClass = owned.get();
    }
    return SeatSession{id, static_cast<uint32_t>(uid), sessionClass};
}

std::optional<SeatSession> graphicalSessionOfUser(uid_t uid) {
    char* rawDisplay = nullptr;
    // The user's display session is tried first and taken only if logind reports it as owned by
    // the same uid.
    if (sd_uid_get_display(uid, &rawDisplay) >= 0) {
        OwnedText display(rawDisplay);
        if (display) {
            std::optional<SeatSession> session = sessionByID(display.get());
            if (session && session->uid == uid) return session;
        }
    }
    char** rawSeats = nullptr;
    // With `require_active` set to 1, only seats where the user is active are listed. The result
    // is the count and a `malloc`ed array of `malloc`ed names.
    const int count = sd_uid_get_seats(uid, 1, &rawSeats);
    if (count < 0 || !rawSeats) return std::nullopt;
    std::optional<SeatSession> found;
    for (int i = 0; i < count; ++i) {
        // Every seat name is wrapped, even after a session is found, so each one is freed. The
        // loop only skips the query once `found` is set.
        OwnedText seat(rawSeats[i]);
        char* rawSession = nullptr;
        uid_t activeUid = 0;
        if (found || sd_seat_get_active(seat.get(), &rawSession, &activeUid) < 0) continue;
        OwnedText session(rawSession);
        if (session && activeUid == uid) {
            found = sessionByID(session.get());
            // A session whose owner is not this uid is discarded, and later seats are still tried.
            if (found && found->uid != uid) found.reset();
        }
    }
    // The array itself is freed here, separately from the names it held.
    std::free(rawSeats);
    return found;
}

bool userHasSession(uid_t uid) {
    // Online sessions: those of a person logged in, not those closing.
    return sd_uid_get_sessions(uid, 0, nullptr) > 0;
}

} // namespace tallowick
