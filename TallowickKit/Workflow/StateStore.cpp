/*
 * Keeps a per-workflow state map guarded by one mutex. The map is filled from the directory's
 * "workflow-*.json" files the first time a locked operation runs loadAll, and each save writes one
 * file back. Every public operation except statesIfReady takes the lock and loads first;
 * statesIfReady only tries the lock and never starts the read. fileName maps an identifier to its
 * file, and encode produces the key-sorted, date-normalised JSON that save writes atomically.
 * readRegularFile guards the only read path against non-regular and oversized files.
 */
#include "TallowickKit/Workflow/StateStore.hpp"

#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickKit/Model/TextCase.hpp"
#include "TallowickKit/Model/UTF16.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Workflow/AtomicFile.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {

namespace {

// Far beyond any real state file; a larger file is not read at all.
constexpr std::size_t maxStateFileBytes = 16u * 1024 * 1024;

// Letters are judged by the Unicode Alphabetic property and numbers by any numeric type, so digits
// of other scripts are kept too.
bool keepsCharacter(UChar32 c)
{
    return c == '-' || c == '_' || c == '.' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Members sorted by key (byte order, which is code-point order for UTF-8)
// and dates as whole-second UTC texts, the form of the files.
Value fileForm(const Value& value)
{
    // Dates are tested first, so a date at any depth, inside arrays or maps as well, is written as
    // text rather than in Value's own date form.
    if (std::optional<Date> date = value.getDate())
        return Value(iso8601UTC(*date));
    if (const ValueArray* array = value.getArray()) {
        ValueArray out;
        out.reserve(array->size());
        for (const Value& element : *array)
            out.push_back(fileForm(element));
        return Value(std::move(out));
    }
    if (const ValueMap* map = value.getMap()) {
        std::vector<const ValueMap::Entry*> entries;
        for (const ValueMap::Entry& entry : *map)
            entries.push_back(&entry);
        // Pointers are sorted, so the input map is left untouched. The output is rebuilt in key
        // order with each value normalised recursively, giving the same bytes for the same state
        // whatever order its members were set in.
        std::sort(entries.begin(), entries.end(),
                  [](const ValueMap::Entry* a, const ValueMap::Entry* b) { return a->key < b->key; });
        ValueMap out;
        for (const ValueMap::Entry* entry : entries)
            out.appendNew(entry->key, fileForm(entry->value));
        return Value(std::move(out));
    }
    return value;
}

// The whole content of a regular file; none for anything else, so that a
// FIFO or device put in place of a state file cannot stall the daemon.
std::optional<std::string> readRegularFile(const std::filesystem::path& path)
{
    // O_NONBLOCK lets open return at once even on a FIFO without a writer; the type check below
    // then turns such a file away.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<std::string> content;
    // The size reported by fstat is checked before any read, so a file reported larger than 16 MiB
    // is not read at all.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) <= maxStateFileBytes) {
        std::string bytes;
        char buffer[16384];
        while (true) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            // A read error other than EINTR leaves content empty; only reaching end of file, where
            // read returns 0, delivers the bytes.
            if (got <= 0) {
                if (got == 0)
                    content = std::move(bytes);
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(got));
            // A file that grows past the limit while it is being read also yields none, because
            // content is set only at end of file.
            if (bytes.size() > maxStateFileBytes)
                break;
        }
    }
    ::close(fd);
    return content;
}

}  // namespace

StateStore::StateStore(std::filesystem::path directory) : dir_(std::move(directory)) {}

std::string StateStore::fileName(std::string_view workflowID)
{
    std::string name = "workflow-";
    // ASCII text takes a byte-wise path with no ICU call. For example "a b\r\nc" becomes
    // "workflow-a_b_c.json", with the carriage return and line feed together giving a single "_".
    if (isASCII(workflowID)) {
        // Every ASCII character is a cluster of its own, except a carriage
        // return followed by a line feed; the letters, digits and "-_." are
        // the ASCII characters kept.
        for (std::size_t i = 0; i < workflowID.size(); ++i) {
            const char c = workflowID[i];
            const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '_' || c == '.';
            name += kept ? c : '_';
            if (c == '\r' && i + 1 < workflowID.size() && workflowID[i + 1] == '\n')
                ++i;
        }
        return name + ".json";
    }
    const std::u16string text = utf16(workflowID);
    const auto length = static_cast<std::int32_t>(text.size());
    // A cluster is judged by its first code point alone and then kept whole. A decomposed "e" plus
    // a combining accent keeps both code points, while a cluster starting with a space or a symbol
    // becomes one "_".
    auto append = [&](std::int32_t start, std::int32_t end) {
        UChar32 c = 0;
        U16_GET(text.data(), 0, start, length, c);
        if (keepsCharacter(c))
            name += utf8(std::u16string_view(text).substr(static_cast<std::size_t>(start),
                                                           static_cast<std::size_t>(end - start)));
        else
            name += '_';
    };
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> clusters(
        ubrk_open(UBRK_CHARACTER, "", text.data(), length, &status), ubrk_close);
    if (U_FAILURE(status) || !clusters) {
        // Without break data, one code point stands for one character.
        for (std::int32_t i = 0, next = 0; i < length; i = next) {
            U16_FWD_1(text.data(), next, length);
            append(i, next);
        }
        return name + ".json";
    }
    // The iterator reports each cluster's end in turn; the text from the previous boundary to that
    // end is appended until UBRK_DONE.
    std::int32_t start = ubrk_first(clusters.get());
    for (std::int32_t end = ubrk_next(clusters.get()); end != UBRK_DONE; start = end, end = ubrk_next(clusters.get()))
        append(start, end);
    return name + ".json";
}

std::string StateStore::encode(const WorkflowState& state)
{
    return toJSON(fileForm(writeWorkflowState(state)), JSONStyle{.indent = 2});
}

std::filesystem::path StateStore::file(std::string_view workflowID) const { return dir_ / fileName(workflowID); }

void StateStore::loadAll()
{
    if (loaded_)
        return;
    // The flag is set before reading, so a missing directory or a bad file is not retried on later
    // calls; a directory that appears afterwards is never read by this store.
    loaded_ = true;
    std::error_code error;
    std::filesystem::directory_iterator listing(dir_, error);
    if (error)
        return;
    for (; listing != std::filesystem::directory_iterator(); listing.increment(error)) {
        if (error)
            break;
        const std::filesystem::path path = listing->path();
        const std::string name = path.filename().string();
        // Other entries in the directory, such as files without the ".json" ending, are passed
        // over.
        if (!name.starts_with("workflow-") || path.extension() != ".json")
            continue;
        try {
            std::optional<std::string> bytes = readRegularFile(path);
            if (!bytes)
                throw Error("unreadable");
            const Value root = parseJSON(*bytes);
            WorkflowState state = readWorkflowState(Reader(root));
            std::string id = state.workflowID;
            // The cache key is the identifier stored inside the file, not the file name. When two
            // files hold the same identifier, whichever the listing yields last wins.
            cache_.insert_or_assign(std::move(id), std::move(state));
        } catch (const std::exception&) {
            logError(LogCategory::engine, "Unreadable state file " + name);
        }
    }
}

std::optional<WorkflowState> StateStore::state(const std::string& workflowID)
{
    std::lock_guard guard(lock_);
    loadAll();
    if (auto found = cache_.find(workflowID); found != cache_.end())
        return found->second;
    return std::nullopt;
}

std::optional<std::map<std::string, std::optional<WorkflowState>>> StateStore::statesIfReady(
    const std::vector<std::string>& workflowIDs)
{
    std::map<std::string, std::optional<WorkflowState>> states;
    // Nothing asked for needs no files.
    if (workflowIDs.empty())
        return states;
    // The lock is only tried and loadAll is never called, so this call neither waits nor touches
    // files.
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock() || !loaded_)
        return std::nullopt;
    for (const std::string& workflowID : workflowIDs) {
        const auto found = cache_.find(workflowID);
        states.emplace(workflowID, found == cache_.end() ? std::nullopt : std::optional<WorkflowState>(found->second));
    }
    return states;
}

std::optional<std::int64_t> StateStore::storedVersion(const std::string& workflowID)
{
    std::lock_guard guard(lock_);
    loadAll();
    if (auto found = cache_.find(workflowID); found != cache_.end())
        return found->second.version;
    return std::nullopt;
}

std::vector<WorkflowState> StateStore::all()
{
    std::lock_guard guard(lock_);
    loadAll();
    std::vector<WorkflowState> states;
    states.reserve(cache_.size());
    for (const auto& [id, state] : cache_)
        states.push_back(state);
    return states;
}

void StateStore::save(const WorkflowState& state)
{
    std::lock_guard guard(lock_);
    loadAll();
    // The cache is updated before the write, so if the write fails, later reads still return this
    // state.
    cache_.insert_or_assign(state.workflowID, state);
    try {
        std::error_code ignored;
        std::filesystem::create_directories(dir_.parent_path(), ignored);
        // The state directory is private; when it went missing it comes back so.
        if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
            throw Error("Cannot create " + dir_.string() + ": ", std::strerror(errno));
        writeFileAtomically(file(state.workflowID), encode(state), 0600);
    } catch (const std::exception& error) {
        logError(LogCategory::engine, "Failed to save state for " + state.workflowID + ": " + error.what());
    }
}

void StateStore::deleteState(const std::string& workflowID)
{
    std::lock_guard guard(lock_);
    loadAll();
    cache_.erase(workflowID);
    std::error_code ignored;
    // The cache entry is gone even if removing the file fails; such a leftover file is read again
    // only by a store created later.
    std::filesystem::remove(file(workflowID), ignored);
}

}  // namespace tallowick
