/*
 * Keeps a SQLite database of scan and resolve caches and a run-event log. The constructor opens or
 * creates the file, replays the schema, adds the artifact_type column, and syncs less often under
 * write-ahead logging. Each query borrows a statement prepared lazily into its own slot and used
 * under lock_ through Statement, which resets it afterwards. A disconnected instance has no
 * handle: its queries find nothing, its writes are dropped, and exec throws. shared() returns a
 * test override when one is set, else one process-wide instance opened on first use.
 */
#include "PelKit/Core/DB.hpp"

#include "PelKit/Core/Config.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <string_view>

namespace pelkit {
namespace {

const char* const kSchema[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA foreign_keys=ON",
    "CREATE TABLE IF NOT EXISTS run_events (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    ts TEXT NOT NULL,\n"
    "    run TEXT NOT NULL,\n"
    "    event TEXT NOT NULL,\n"
    "    bundle_id TEXT,\n"
    "    source TEXT,\n"
    "    code TEXT,\n"
    "    success INTEGER,\n"
    "    json TEXT NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_events_ts ON run_events(ts)",
    "CREATE INDEX IF NOT EXISTS idx_events_bundle ON run_events(bundle_id)",
    "CREATE INDEX IF NOT EXISTS idx_events_code ON run_events(code)",
    "CREATE TABLE IF NOT EXISTS cache_teamid (\n"
    "    bundle_path TEXT PRIMARY KEY,\n"
    "    mtime REAL NOT NULL,\n"
    "    size INTEGER NOT NULL,\n"
    "    team_id TEXT\n"
    ")",
    "CREATE TABLE IF NOT EXISTS cache_tokenmap (\n"
    "    app_filename TEXT PRIMARY KEY,\n"
    "    cask_token TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS apps (\n"
    "    path TEXT PRIMARY KEY,\n"
    "    mtime REAL NOT NULL,\n"
    "    size INTEGER NOT NULL,\n"
    "    bundle_id TEXT NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    short_version TEXT,\n"
    "    build_version TEXT,\n"
    "    executable TEXT,\n"
    "    min_system TEXT,\n"
    "    sparkle_feed TEXT,\n"
    "    is_mas INTEGER NOT NULL DEFAULT 0,\n"
    "    is_apple INTEGER NOT NULL DEFAULT 0,\n"
    "    team_id TEXT,\n"
    "    archs_csv TEXT,\n"
    "    updated_at REAL NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_apps_bundle ON apps(bundle_id)",
    "CREATE TABLE IF NOT EXISTS resolved (\n"
    "    bundle_id TEXT PRIMARY KEY,\n"
    "    source TEXT NOT NULL,\n"
    "    latest TEXT NOT NULL,\n"
    "    build_version TEXT,\n"
    "    url TEXT,\n"
    "    sha256 TEXT,\n"
    "    size_bytes INTEGER,\n"
    "    min_os TEXT,\n"
    "    notes TEXT,\n"
    "    source_token TEXT,\n"
    "    resolved_at REAL NOT NULL\n"
    ")",
};

// Kept apart from kSchema because ADD COLUMN has no IF NOT EXISTS form, so it fails once the
// column exists.
const char* const kAddArtifactType = "ALTER TABLE resolved ADD COLUMN artifact_type TEXT";

// One use of a kept statement; the caller holds the store's lock for the whole use. The statement
// is prepared into its slot at first use (a failure is not kept, so a later use tries again) and
// reset with its bindings cleared afterwards, ready for the next use.
class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt*& slot, const char* sql) {
        // An already prepared slot is reused. A null db leaves stmt_ null, so ok() is false and
        // every caller returns early.
        if (!slot && db && sqlite3_prepare_v2(db, sql, -1, &slot, nullptr) != SQLITE_OK) {
            // Clears whatever prepare left in the slot, so the failure is not kept for later uses.
            sqlite3_finalize(slot);
            slot = nullptr;
        }
        stmt_ = slot;
    }
    ~Statement() {
        if (!stmt_) return;
        // Resetting also ends the statement's current run, so a finished SELECT does not keep a
        // read open until its next use.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }

    void bind(int i, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as a filePath() result
        // may be destroyed right after binding; the explicit length also keeps embedded zero
        // bytes.
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, const std::optional<std::string>& text) {
        if (text)
            bind(i, *text);
        else
            sqlite3_bind_null(stmt_, i);
    }
    void bind(int i, double value) { sqlite3_bind_double(stmt_, i, value); }
    void bind(int i, std::int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
    // Booleans are stored as the integers 0 and 1, matching the is_mas and is_apple columns.
    void bind(int i, bool value) { sqlite3_bind_int64(stmt_, i, value ? 1 : 0); }
    // An empty optional binds SQL NULL, as in the text and bool overloads.
    void bind(int i, std::optional<std::int64_t> value) {
        if (value)
            bind(i, *value);
        else
            sqlite3_bind_null(stmt_, i);
    }
    void bind(int i, std::optional<bool> value) {
        if (value)
            bind(i, *value);
        else
            sqlite3_bind_null(stmt_, i);
    }

    // True when the step yields a row; every other result counts as no row.
    bool step() { return sqlite3_step(stmt_) == SQLITE_ROW; }
    // True when the step runs to completion.
    bool run() { return sqlite3_step(stmt_) == SQLITE_DONE; }

    std::optional<std::string> text(int col) {
        // The NULL check comes first so that a stored NULL is told apart from an empty string.
        if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
        const unsigned char* p = sqlite3_column_text(stmt_, col);
        if (!p) return std::nullopt;
        // sqlite3_column_bytes is called after sqlite3_column_text, so it counts the bytes of the
        // text form.
        return std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
    }
    bool isNull(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    double real(int col) { return sqlite3_column_double(stmt_, col); }
    std::int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Whether the connection writes ahead to a log (the first pragma can fail to switch, for example
// on a file system without shared memory).
bool usesWriteAheadLog(sqlite3* db) {
    // Reads the mode actually in force. A failed prepare or step counts as not WAL, and finalize
    // does nothing on a null statement.
    sqlite3_stmt* stmt = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* mode = sqlite3_column_text(stmt, 0);
        wal = mode && std::string_view(reinterpret_cast<const char*>(mode)) == "wal";
    }
    sqlite3_finalize(stmt);
    return wal;
}

// Example: {"arm64","x86_64"} gives "arm64,x86_64"; an empty list gives "".
std::string joinArchs(const std::vector<std::string>& archs) {
    std::string out;
    for (size_t i = 0; i < archs.size(); ++i) {
        if (i) out += ',';
        out += archs[i];
    }
    return out;
}

std::vector<std::string> splitArchs(const std::string& csv) {
    std::vector<std::string> out;
    size_t start = 0;
    // The <= lets the piece after the last comma be taken. Empty pieces are dropped: ",a,,b,"
    // gives {"a","b"} and "" gives {}.
    while (start <= csv.size()) {
        size_t comma = csv.find(',', start);
        if (comma == std::string::npos) comma = csv.size();
        if (comma > start) out.push_back(csv.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

std::optional<Url> parseUrl(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return Url::parse(*text);
}

std::optional<std::string> urlText(const std::optional<Url>& url) {
    if (!url) return std::nullopt;
    return url->text();
}

// The pointer is not owned: a test installs a DB it keeps alive, and nullptr hands shared() back
// its own instance.
std::atomic<DB*>& sharedOverride() {
    static std::atomic<DB*> slot{nullptr};
    return slot;
}

void reportOpenFailure(const std::exception& e) {
    // A PelError shows its display text, and any other exception its what() message.
    const auto* pel = dynamic_cast<const PelError*>(&e);
    fmt::print(stderr, "DB open failed: {}\n", pel ? displayText(*pel) : std::string(e.what()));
    std::fflush(stderr);
}

} // namespace

namespace testing {
void setSharedDB(DB* db) {
    sharedOverride().store(db);
}
} // namespace testing

DB::DB(const Url& url, platform::Clock& clock) : clock_(clock) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX; // 0x10006
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(url.filePath().c_str(), &db, flags, nullptr);
    // SQLite may return a handle even when opening fails, so the handle is read for the message
    // and closed before throwing.
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "unknown";
        sqlite3_close_v2(db);
        throw PelError(ErrorCode::INT_UNEXPECTED, "sqlite open: " + message);
    }
    handle_ = db;
    // A constructor that throws runs no destructor, so a schema failure closes the handle here
    // before rethrowing.
    try {
        for (const char* sql : kSchema)
            exec(sql);
    } catch (...) {
        close();
        throw;
    }
    try {
        exec(kAddArtifactType); // fails with a duplicate column on every opening but the first
    } catch (const PelError&) {
        // Expected at every opening but the first: the column is there already.
    }
    if (usesWriteAheadLog(handle_)) {
        // A commit then syncs at checkpoints only, not each time: a power cut may lose the newest
        // transactions, never the database (the log is still synced before it is copied back).
        sqlite3_exec(handle_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
}

// Leaves handle_ null, so every Statement fails ok() and every exec throws.
DB::DB(Disconnected, platform::Clock& clock) : clock_(clock) {}

DB::~DB() {
    close();
}

void DB::close() {
    // Statements are finalized before the connection closes. Nulling the slots and the handle lets
    // close run twice without harm.
    for (sqlite3_stmt*& stmt : statements_) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = nullptr;
}

std::unique_ptr<DB> DB::disconnected(platform::Clock& clock) {
    return std::unique_ptr<DB>(new DB(Disconnected{}, clock));
}

std::unique_ptr<DB> DB::openOrDisconnected(const Url& url, platform::Clock& clock) {
    // Any std::exception, including a failed schema step, is reported on stderr and replaced by a
    // disconnected DB.
    try {
        return std::make_unique<DB>(url, clock);
    } catch (const std::exception& e) {
        reportOpenFailure(e);
        return disconnected(clock);
    }
}

DB& DB::shared() {
    // The override is checked on every call, so a test can swap it in or out after the instance
    // exists.
    if (DB* db = sharedOverride().load()) return *db;
    // Never destroyed: the journal's writer may still insert while the process exits.
    static DB* instance = []() -> DB* {
        try {
            PelPaths::ensureDirs();
        } catch (const std::exception& e) {
            reportOpenFailure(e);
            return disconnected().release();
        }
        return openOrDisconnected(path()).release();
    }();
    return *instance;
}

Url DB::path() {
    return Url::fromFilePath(PelPaths::stateDir().filePath() + "pel.db");
}

void DB::exec(const std::string& sql) {
    std::lock_guard guard(lock_);
    execLocked(sql);
}

// Expects the caller to hold lock_.
void DB::execLocked(const std::string& sql) {
    if (!handle_) throw PelError(ErrorCode::INT_UNEXPECTED, "sqlite exec: database not open sql=" + sql);
    char* err = nullptr;
    // sqlite3_exec runs each statement in the text and stops at the first error, whose message it
    // allocates into err.
    int rc = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string message = err ? err : "unknown";
        sqlite3_free(err);
        throw PelError(ErrorCode::INT_UNEXPECTED, "sqlite exec: " + message + " sql=" + sql);
    }
    // sqlite3_free accepts null, so err is freed whether or not it was set.
    sqlite3_free(err);
}

std::optional<std::optional<std::string>> DB::getTeamID(const std::string& bundlePath, double mtime,
                                                        std::int64_t size) {
    std::lock_guard guard(lock_);
    Statement s(handle_, slot(Query::getTeamID),
                "SELECT team_id FROM cache_teamid WHERE bundle_path = ? AND mtime = ? AND size = ?");
    // An empty outer optional means no usable row (no entry, a different mtime or size, or no
    // statement). An engaged outer around nullopt is a cached "no team ID". Example: a row (path,
    // 12.5, 4096, NULL) looked up with 12.5 and 4096 gives optional(nullopt), and with size 4097
    // gives nullopt.
    if (!s.ok()) return std::nullopt;
    s.bind(1, bundlePath);
    s.bind(2, mtime);
    s.bind(3, size);
    if (!s.step()) return std::nullopt;
    return std::optional<std::optional<std::string>>(s.text(0));
}

void DB::setTeamID(const std::string& bundlePath, double mtime, std::int64_t size,
                   const std::optional<std::string>& teamID) {
    std::lock_guard guard(lock_);
    // bundle_path is the key, so the new row replaces any earlier one for that path, whatever its
    // mtime and size.
    Statement s(handle_, slot(Query::setTeamID),
                "INSERT OR REPLACE INTO cache_teamid (bundle_path, mtime, size, team_id) VALUES (?,?,?,?)");
    if (!s.ok()) return;
    s.bind(1, bundlePath);
    s.bind(2, mtime);
    s.bind(3, size);
    s.bind(4, teamID);
    // The step's result is ignored; a failed write leaves the cache as it was.
    s.step();
}

std::optional<InstalledApp> DB::getApp(const std::string& path, double mtime, std::int64_t size) {
    std::lock_guard guard(lock_);
    // A row counts only when both mtime and size match, so a changed bundle misses the cache.
    Statement s(handle_, slot(Query::getApp),
                "SELECT bundle_id, name, short_version, build_version, executable, min_system,\n"
                "       sparkle_feed, is_mas, is_apple, team_id, archs_csv\n"
                "FROM apps WHERE path = ? AND mtime = ? AND size = ?");
    if (!s.ok()) return std::nullopt;
    s.bind(1, path);
    s.bind(2, mtime);
    s.bind(3, size);
    if (!s.step()) return std::nullopt;
    // archs is read before the aggregate is built because it needs a conditional split.
    auto archs = s.text(10);
    return InstalledApp{Url::fromFilePath(path),
                        s.text(0).value_or(""),
                        s.text(1).value_or(""),
                        s.text(2),
                        s.text(3),
                        s.text(4),
                        s.text(5),
                        parseUrl(s.text(6)),
                        s.integer(7) != 0,
                        s.integer(8) != 0,
                        s.text(9),
                        archs ? splitArchs(*archs) : std::vector<std::string>{}};
}

void DB::setApp(const InstalledApp& app, double mtime, std::int64_t size) {
    // updated_at is the clock's time in seconds, read before the lock is taken.
    double now = clock_.nowSeconds();
    std::lock_guard guard(lock_);
    Statement s(handle_, slot(Query::setApp),
                "INSERT OR REPLACE INTO apps\n"
                "(path, mtime, size, bundle_id, name, short_version, build_version, executable, min_system,\n"
                " sparkle_feed, is_mas, is_apple, team_id, archs_csv, updated_at)\n"
                "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!s.ok()) return;
    s.bind(1, app.path.filePath());
    s.bind(2, mtime);
    s.bind(3, size);
    s.bind(4, app.bundleID);
    s.bind(5, app.name);
    s.bind(6, app.shortVersion);
    s.bind(7, app.buildVersion);
    s.bind(8, app.executable);
    s.bind(9, app.minSystemVersion);
    s.bind(10, urlText(app.sparkleFeedURL));
    s.bind(11, app.isMacAppStore);
    s.bind(12, app.isAppleOwned);
    s.bind(13, app.teamID);
    // An empty arch list is stored as "", not NULL, and reads back as an empty list.
    s.bind(14, joinArchs(app.archs));
    s.bind(15, now);
    s.step();
}

void DB::deleteApp(const std::string& path) {
    std::lock_guard guard(lock_);
    Statement s(handle_, slot(Query::deleteApp), "DELETE FROM apps WHERE path = ?");
    if (!s.ok()) return;
    s.bind(1, path);
    s.step();
}

std::optional<DB::CachedRemote> DB::getResolved(const std::string& bundleID, double maxAgeSeconds) {
    double now = clock_.nowSeconds();
    std::lock_guard guard(lock_);
    Statement s(handle_, slot(Query::getResolved),
                "SELECT source, latest, build_version, url, sha256, size_bytes, min_os, notes, "
                "source_token, resolved_at, artifact_type\n"
                "FROM resolved WHERE bundle_id = ?");
    if (!s.ok()) return std::nullopt;
    s.bind(1, bundleID);
    if (!s.step()) return std::nullopt;
    // A NULL resolved_at counts as time 0, so such a row is stale for any maxAge below the current
    // clock value.
    double resolvedAt = s.isNull(9) ? 0 : s.real(9);
    // Example: now 1000, resolved_at 400 and maxAge 600 give an age of 600, which is not above the
    // limit, so the row is returned; a maxAge of 599 drops it.
    if (now - resolvedAt > maxAgeSeconds) return std::nullopt;
    RemoteVersion r;
    // An unknown or NULL source maps to AppSource::none.
    r.source = fromRawValue<AppSource>(s.text(0).value_or("none")).value_or(AppSource::none);
    r.version = s.text(1).value_or("");
    r.buildVersion = s.text(2);
    r.downloadURL = parseUrl(s.text(3));
    r.sha256 = s.text(4);
    // sizeBytes stays unset for a NULL column rather than becoming 0.
    if (!s.isNull(5)) r.sizeBytes = s.integer(5);
    r.minSystemVersion = s.text(6);
    r.notes = s.text(7);
    r.sourceToken = s.text(8);
    r.artifactType = s.text(10);
    return CachedRemote{std::move(r), platform::fromSeconds(resolvedAt)};
}

void DB::setResolved(const std::string& bundleID, const RemoteVersion& remote) {
    double now = clock_.nowSeconds();
    std::lock_guard guard(lock_);
    Statement s(handle_, slot(Query::setResolved),
                "INSERT OR REPLACE INTO resolved\n"
                "(bundle_id, source, latest, build_version, url, sha256, size_bytes, min_os, notes, "
                "source_token, resolved_at, artifact_type)\n"
                "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!s.ok()) return;
    s.bind(1, bundleID);
    // The source is stored as its raw text, which getResolved maps back through fromRawValue.
    s.bind(2, std::string(rawValue(remote.source)));
    s.bind(3, remote.version);
    s.bind(4, remote.buildVersion);
    s.bind(5, urlText(remote.downloadURL));
    s.bind(6, remote.sha256);
    s.bind(7, remote.sizeBytes);
    s.bind(8, remote.minSystemVersion);
    s.bind(9, remote.notes);
    s.bind(10, remote.sourceToken);
    // resolved_at is the write time, the base of getResolved's age check.
    s.bind(11, now);
    s.bind(12, remote.artifactType);
    s.step();
}

void DB::clearScanAndResolveCaches() {
    // Each delete has its own try, so a failure on apps still lets resolved be cleared.
    for (const char* sql : {"DELETE FROM apps", "DELETE FROM resolved"}) {
        try {
            exec(sql);
        } catch (const PelError&) {
            // Best effort, as declared: the rows are only a cache, and one left stays usable.
        }
    }
}

void DB::purgeStaleResolves() {
    try {
        // LIKE matches rows whose bundle_id ends with this suffix, ignoring ASCII case, as
        // SQLite's LIKE does by default.
        exec("DELETE FROM resolved WHERE bundle_id LIKE '%-setapp'");
    } catch (const PelError&) {
        // Best effort, as declared: a row left behind is a stale cache entry, nothing worse.
    }
}

void DB::insertEvent(const std::string& ts, const std::string& run, const std::string& event,
                     const std::optional<std::string>& bundleID, const std::optional<std::string>& source,
                     const std::optional<std::string>& code, std::optional<bool> success,
                     const std::string& json) {
    std::lock_guard guard(lock_);
    insertEventLocked(EventRow{ts, run, event, bundleID, source, code, success, json});
}

void DB::insertEvents(const std::vector<EventRow>& rows) {
    // An empty batch opens no transaction.
    if (rows.empty()) return;
    std::lock_guard guard(lock_);
    bool inTransaction = false;
    {
        Statement begin(handle_, slot(Query::begin), "BEGIN");
        // inTransaction records whether BEGIN ran, and so whether a COMMIT must follow the
        // inserts.
        inTransaction = begin.ok() && begin.run();
    }
    // A row whose insert fails is skipped without stopping the batch.
    for (const EventRow& row : rows)
        insertEventLocked(row);
    if (!inTransaction) return; // each insertion committed by itself
    bool committed = false;
    {
        Statement commit(handle_, slot(Query::commit), "COMMIT");
        committed = commit.ok() && commit.run();
    }
    // sqlite3_get_autocommit answers zero while a transaction is still open, as after a failed
    // COMMIT; the ROLLBACK then discards the batch.
    if (!committed && !sqlite3_get_autocommit(handle_)) {
        // Rows that cannot be committed are lost; a transaction left open would swallow all later writes.
        Statement rollback(handle_, slot(Query::rollback), "ROLLBACK");
        if (rollback.ok()) rollback.run();
    }
}

// Expects lock_ held. insertEvent and insertEvents both use it, so both share one prepared
// statement.
void DB::insertEventLocked(const EventRow& row) {
    Statement s(handle_, slot(Query::insertEvent),
                "INSERT INTO run_events (ts, run, event, bundle_id, source, code, success, json) "
                "VALUES (?,?,?,?,?,?,?,?)");
    if (!s.ok()) return;
    s.bind(1, row.ts);
    s.bind(2, row.run);
    s.bind(3, row.event);
    s.bind(4, row.bundleID);
    s.bind(5, row.source);
    s.bind(6, row.code);
    s.bind(7, row.success);
    s.bind(8, row.json);
    // The step's result is not checked, so a failed insert leaves no trace.
    s.step();
}

} // namespace pelkit
