// SPDX-License-Identifier: Apache-2.0
#include "store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "sonara_vocabulary.h"

namespace sonara_archive {
namespace {

// The store's own layout; a store of a newer layout is refused, never misread.
constexpr int STORE_SCHEMA = 1;
// A batch is committed after this many records or this long, whichever comes first.
constexpr size_t BATCH_RECORDS = 512;
// With BATCH_RECORDS this sets when add commits. The clock is checked only inside add, so a batch
// that gets no more records stays open until the next add, finish_run or the destructor commits
// it.
constexpr auto BATCH_TIME = std::chrono::seconds(1);
// Both connections wait up to 30 seconds for a lock held by another connection before a statement
// fails as busy.
constexpr int BUSY_MILLISECONDS = 30000;

// Every statement uses IF NOT EXISTS, so running the layout on an existing store changes nothing.
// records keeps every record ever written. latest holds one row per path, keyed by path, pointing
// to its newest record with that record's verdict. The per-field columns are not listed here:
// add_field_columns adds them.
const char *const LAYOUT = R"sql(
CREATE TABLE IF NOT EXISTS runs(
  id INTEGER PRIMARY KEY,
  started TEXT NOT NULL,
  finished TEXT,
  key TEXT NOT NULL,
  options TEXT NOT NULL,
  files INTEGER, checked INTEGER, reused INTEGER, failed INTEGER, not_checked INTEGER,
  exit_status INTEGER);
CREATE TABLE IF NOT EXISTS records(
  id INTEGER PRIMARY KEY,
  run INTEGER NOT NULL REFERENCES runs(id),
  path BLOB NOT NULL,
  device INTEGER, inode INTEGER, size INTEGER, mtime_ns INTEGER, ctime_ns INTEGER,
  key TEXT NOT NULL,
  passed INTEGER NOT NULL,
  audio_seconds REAL,
  record TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS records_by_path ON records(path, id);
CREATE TABLE IF NOT EXISTS latest(
  path BLOB PRIMARY KEY,
  record INTEGER NOT NULL REFERENCES records(id),
  passed INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS latest_by_verdict ON latest(passed, path);
)sql";

// Booleans are stored as 0 or 1. Text, joined texts and any other type fall to TEXT.
const char *column_type(sonara_vocabulary::FieldType type) {
    using sonara_vocabulary::FieldType;
    switch (type) {
    case FieldType::boolean:
    case FieldType::integer:
    case FieldType::count: return "INTEGER";
    case FieldType::real: return "REAL";
    default: return "TEXT";
    }
}

// Slots and details get no column. open, add_field_columns and add all filter RECORD_FIELDS with
// this test and walk it in the same order, so the insert's parameter numbers line up with the
// bound values.
bool typed_column(const sonara_vocabulary::FieldWord &word) {
    return word.type != sonara_vocabulary::FieldType::slots && word.type != sonara_vocabulary::FieldType::details;
}

// The handle is null only when sqlite3_open_v2 could not allocate one, hence the out-of-memory
// text.
std::string sqlite_error(sqlite3 *db, const std::string &what) {
    return what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// sqlite3_exec runs each statement of the string in turn and stops at the first error. Its message
// is allocated by SQLite and must be released with sqlite3_free, which accepts null.
bool run_sql(sqlite3 *db, const char *sql, std::string &why) {
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    why = std::string("the results store: ") + (message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
}

sqlite3 *connect(const std::string &path, int flags, std::string &why) {
    sqlite3 *db = nullptr;
    // NOMUTEX puts the connection in multi-thread mode: one connection must never be used by two
    // threads at once. The reader is guarded by read_mutex_, and the writer is used from one
    // thread. A failed open can still return a handle, so it is closed here.
    if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        why = sqlite_error(db, "cannot open the results store " + path);
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, BUSY_MILLISECONDS);
    return db;
}

// Answers 0 when the statement can't be prepared or yields no row. A brand-new file's user_version
// is also 0.
int64_t scalar(sqlite3 *db, const char *sql) {
    sqlite3_stmt *statement = nullptr;
    int64_t value = 0;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return value;
}

// The columns records already has.
std::vector<std::string> columns_of(sqlite3 *db) {
    std::vector<std::string> names;
    sqlite3_stmt *statement = nullptr;
    // Column 1 of table_info is the column name. It runs after LAYOUT, so records exists.
    if (sqlite3_prepare_v2(db, "PRAGMA table_info(records)", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            names.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(statement, 1)));
        }
    }
    sqlite3_finalize(statement);
    return names;
}

// Every scalar field of the results schema is a column a user can filter on; a field the
// table gained since the store was made is added as a column (older rows hold null there).
bool add_field_columns(sqlite3 *db, std::string &why) {
    // For example, if the vocabulary gains a real field x, the next open runs ALTER TABLE records
    // ADD COLUMN "x" REAL. Quoting keeps a name that is an SQL keyword usable. Columns are only
    // added, never dropped.
    const std::vector<std::string> have = columns_of(db);
    for (const auto &word : sonara_vocabulary::RECORD_FIELDS) {
        if (!typed_column(word)) continue;
        if (std::find(have.begin(), have.end(), word.name) != have.end()) continue;
        const std::string sql = std::string("ALTER TABLE records ADD COLUMN \"") + word.name + "\" " + column_type(word.type);
        if (!run_sql(db, sql.c_str(), why)) return false;
    }
    return true;
}

// An absent or null field, a NaN or infinite real, and any unhandled type all store NULL.
// SQLITE_TRANSIENT makes SQLite copy the bytes, which the local joined string needs because it
// dies before the step.
void bind_field(sqlite3_stmt *statement, int at, const FieldView &view) {
    using sonara_vocabulary::FieldType;
    if (!view.present || view.null) {
        sqlite3_bind_null(statement, at);
        return;
    }
    switch (view.type) {
    case FieldType::boolean: sqlite3_bind_int(statement, at, view.boolean ? 1 : 0); break;
    case FieldType::integer: sqlite3_bind_int64(statement, at, view.integer); break;
    case FieldType::count: sqlite3_bind_int64(statement, at, static_cast<int64_t>(view.count)); break;
    case FieldType::real:
        if (std::isfinite(view.real)) {
            sqlite3_bind_double(statement, at, view.real);
        } else {
            sqlite3_bind_null(statement, at);
        }
        break;
    case FieldType::text: sqlite3_bind_text(statement, at, view.text->c_str(), -1, SQLITE_TRANSIENT); break;
    case FieldType::texts: {
        std::string joined;
        // Texts are joined with newlines: {"a", "b"} becomes "a\nb" and an empty list becomes "".
        for (const std::string &text : *view.texts) joined += (joined.empty() ? "" : "\n") + text;
        sqlite3_bind_text(statement, at, joined.c_str(), -1, SQLITE_TRANSIENT);
        break;
    }
    default: sqlite3_bind_null(statement, at); break;
    }
}

}  // namespace

// stat follows symbolic links, so the identity is that of the target. It answers nullopt when stat
// fails. Times become nanoseconds: tv_sec 1 with tv_nsec 5 gives 1000000005.
std::optional<FileIdentity> identify(const std::string &path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    FileIdentity identity;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = static_cast<uint64_t>(status.st_size);
    identity.mtime_ns = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    identity.ctime_ns = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    return identity;
}

// A newer layout is refused before anything is written. The layout is then created or upgraded in
// one transaction, the write statements are prepared, and a separate read-only connection is
// opened. Any early return drops the unique_ptr, whose destructor finalizes and closes whatever
// was made so far.
std::unique_ptr<Store> Store::open(const std::string &path, std::string &why) {
    std::unique_ptr<Store> store(new Store());
    store->db_ = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, why);
    if (store->db_ == nullptr) return nullptr;
    sqlite3 *db = store->db_;
    const int64_t layout = scalar(db, "PRAGMA user_version");
    if (layout > STORE_SCHEMA) {
        why = "the results store " + path + " has layout " + std::to_string(layout) + ", newer than this program's " +
              std::to_string(STORE_SCHEMA) + ": use a newer sonara, or another store";
        return nullptr;
    }
    // WAL lets the read connection see committed rows while the writer holds its transaction. The
    // mode persists in the file. foreign_keys makes records.run and latest.record references
    // enforced.
    if (!run_sql(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", why)) return nullptr;
    // IMMEDIATE takes the write lock before the layout is touched. Two programs opening one store
    // therefore create or alter it one after the other, the second waiting up to the busy timeout.
    if (!run_sql(db, "BEGIN IMMEDIATE", why)) return nullptr;
    if (!run_sql(db, LAYOUT, why) || !add_field_columns(db, why) ||
        !run_sql(db, ("PRAGMA user_version=" + std::to_string(STORE_SCHEMA)).c_str(), why) ||
        !run_sql(db, "COMMIT", why)) {
        // A failure anywhere in the layout step rolls it back, so user_version is stamped only
        // when tables and columns are all in place.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return nullptr;
    }
    std::string insert =
        "INSERT INTO records(run, path, device, inode, size, mtime_ns, ctime_ns, key, passed, record, audio_seconds";
    std::string values = "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11";
    // Parameters 1 to 11 are fixed. Field columns follow from ?12 in RECORD_FIELDS order, so three
    // typed fields take ?12, ?13 and ?14.
    int at = 11;
    for (const auto &word : sonara_vocabulary::RECORD_FIELDS) {
        if (!typed_column(word)) continue;
        insert += std::string(", \"") + word.name + "\"";
        values += ", ?" + std::to_string(++at);
    }
    insert += ") " + values + ")";
    // INSERT OR REPLACE on latest's path key leaves each path exactly one row, pointing at the
    // record just inserted.
    if (sqlite3_prepare_v2(db, insert.c_str(), -1, &store->insert_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO latest(path, record, passed) VALUES(?1, ?2, ?3)", -1,
                           &store->latest_, nullptr) != SQLITE_OK) {
        why = sqlite_error(db, "the results store");
        return nullptr;
    }
    // Workers' lookups go through this connection, so a record in a batch not yet committed is
    // invisible to them until commit.
    store->read_ = connect(path, SQLITE_OPEN_READONLY, why);
    if (store->read_ == nullptr) return nullptr;
    // Column 7 is 1 when the record has no error, which reusable reads as checked.
    if (sqlite3_prepare_v2(store->read_,
                           "SELECT r.device, r.inode, r.size, r.mtime_ns, r.ctime_ns, r.key, r.record, "
                           "r.error IS NULL, r.result, r.state, r.strict_failed, r.audio_seconds "
                           "FROM latest l JOIN records r ON r.id = l.record WHERE l.path = ?1",
                           -1, &store->lookup_, nullptr) != SQLITE_OK) {
        why = sqlite_error(store->read_, "the results store");
        return nullptr;
    }
    return store;
}

// Pending records are committed first so the last batch is kept. Statements are finalized before
// the connections close, because a connection with unfinalized statements does not close.
Store::~Store() {
    if (pending_ > 0) commit();
    sqlite3_finalize(lookup_);
    sqlite3_finalize(insert_);
    sqlite3_finalize(latest_);
    sqlite3_close(read_);
    sqlite3_close(db_);
}

// key_ is kept for reusable to compare against and for add to store with every record. started is
// SQLite's UTC time with milliseconds.
bool Store::begin_run(const std::string &key, const std::string &options_json, std::string &why) {
    key_ = key;
    sqlite3_stmt *statement = nullptr;
    const char *sql = "INSERT INTO runs(started, key, options) VALUES(strftime('%Y-%m-%d %H:%M:%f', 'now'), ?1, ?2)";
    bool ok = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_bind_text(statement, 2, options_json.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    if (!ok) {
        why = sqlite_error(db_, "the results store: cannot start the run");
        return false;
    }
    // add stores this id in records.run. With foreign keys on, a record needs an existing runs
    // row, so begin_run must succeed before add.
    run_ = sqlite3_last_insert_rowid(db_);
    return true;
}

// The lock serializes use of the shared lookup_ statement. Reuse needs the stored identity to
// equal the given one, the stored key to equal this run's key, and a non-null record. Anything
// else answers nullopt.
std::optional<Store::Stored> Store::reusable(const std::string &path, const FileIdentity &identity) {
    const std::lock_guard<std::mutex> lock(read_mutex_);
    sqlite3_reset(lookup_);
    sqlite3_bind_blob(lookup_, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    std::optional<Stored> found;
    if (sqlite3_step(lookup_) == SQLITE_ROW) {
        const FileIdentity stored{static_cast<uint64_t>(sqlite3_column_int64(lookup_, 0)),
                                  static_cast<uint64_t>(sqlite3_column_int64(lookup_, 1)),
                                  static_cast<uint64_t>(sqlite3_column_int64(lookup_, 2)),
                                  sqlite3_column_int64(lookup_, 3), sqlite3_column_int64(lookup_, 4)};
        const auto *key = reinterpret_cast<const char *>(sqlite3_column_text(lookup_, 5));
        const auto *record = reinterpret_cast<const char *>(sqlite3_column_text(lookup_, 6));
        if (stored == identity && key != nullptr && key_ == key && record != nullptr) {
            found.emplace();
            found->jsonl = record;
            found->checked = sqlite3_column_int(lookup_, 7) != 0;
            found->result = sqlite3_column_int(lookup_, 8) != 0;
            found->state = sqlite3_column_int64(lookup_, 9);
            // strict_failed is NULL when strict rules did not judge the file. Read as an int, NULL
            // gives 0, so strict_failed is false there.
            found->strict = sqlite3_column_type(lookup_, 10) != SQLITE_NULL;
            found->strict_failed = sqlite3_column_int(lookup_, 10) != 0;
            found->audio_seconds = sqlite3_column_double(lookup_, 11);
        }
    }
    // Resetting ends the statement's read of the store, and clearing drops the SQLITE_STATIC
    // pointer into path, which dies when the call returns.
    sqlite3_reset(lookup_);
    sqlite3_clear_bindings(lookup_);
    return found;
}

bool Store::each_identity(const std::function<bool(const std::string &path)> &skip,
                          const std::function<void(std::string path, const std::string &audio_sha256,
                                                   const std::string &fingerprint)> &emit,
                          std::string &why) {
    // The lock is held for the whole walk, so concurrent reusable calls wait until it ends.
    const std::lock_guard<std::mutex> lock(read_mutex_);
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(read_,
                           "SELECT r.path, r.audio_sha256, r.fingerprint FROM latest l JOIN records r ON r.id = l.record "
                           "WHERE r.audio_sha256 IS NOT NULL ORDER BY l.path",
                           -1, &statement, nullptr) != SQLITE_OK) {
        why = sqlite_error(read_, "the results store: cannot read the stored fingerprints");
        return false;
    }
    int step = SQLITE_ROW;
    // Columns are read as bytes with their length, so paths holding any bytes survive. NULL gives
    // an empty string.
    const auto text = [&](int column) {
        const auto *bytes = static_cast<const char *>(sqlite3_column_blob(statement, column));
        return bytes != nullptr ? std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                                : std::string();
    };
    try {
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            std::string path = text(0);
            if (skip(path)) continue;
            emit(std::move(path), text(1), text(2));
        }
    } catch (...) {
        sqlite3_finalize(statement);
        throw;
    }
    sqlite3_finalize(statement);
    // Rows emitted before a failing step have already been delivered when false is answered.
    if (step != SQLITE_DONE) {
        why = sqlite_error(read_, "the results store: cannot read the stored fingerprints");
        return false;
    }
    return true;
}

// The first record of a batch opens the transaction. Every insert until commit joins it.
bool Store::add(const FileReport &report, const std::optional<FileIdentity> &identity, const std::string &jsonl) {
    if (pending_ == 0) {
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            error_ = sqlite_error(db_, "the results store: cannot write");
            return false;
        }
        batch_start_ = std::chrono::steady_clock::now();
    }
    sqlite3_reset(insert_);
    // Clearing matters when identity is empty: columns 3 to 7 then stay NULL instead of holding
    // the previous file's values.
    sqlite3_clear_bindings(insert_);
    sqlite3_bind_int64(insert_, 1, run_);
    sqlite3_bind_blob(insert_, 2, report.path.data(), static_cast<int>(report.path.size()), SQLITE_STATIC);
    if (identity) {
        sqlite3_bind_int64(insert_, 3, static_cast<int64_t>(identity->device));
        sqlite3_bind_int64(insert_, 4, static_cast<int64_t>(identity->inode));
        sqlite3_bind_int64(insert_, 5, static_cast<int64_t>(identity->size));
        sqlite3_bind_int64(insert_, 6, identity->mtime_ns);
        sqlite3_bind_int64(insert_, 7, identity->ctime_ns);
    }
    sqlite3_bind_text(insert_, 8, key_.c_str(), -1, SQLITE_STATIC);
    // A file passes only when it was checked and did not fail, so an unchecked file counts as not
    // passed.
    const bool passed = report.checked() && !report.failed();
    sqlite3_bind_int(insert_, 9, passed ? 1 : 0);
    // Kept without its newline; written back with one.
    const size_t size = !jsonl.empty() && jsonl.back() == '\n' ? jsonl.size() - 1 : jsonl.size();
    sqlite3_bind_text(insert_, 10, jsonl.data(), static_cast<int>(size), SQLITE_STATIC);
    sqlite3_bind_double(insert_, 11, report.audio_seconds);
    // Starting at 11 makes the first field column bind ?12, the numbering open used.
    int at = 11;
    for (size_t f = 0; f < sonara_vocabulary::RECORD_FIELD_COUNT; ++f) {
        if (!typed_column(sonara_vocabulary::RECORD_FIELDS[f])) continue;
        FieldView view = report.view(f);
        // For a file that wasn't checked, only fields marked on_error are kept. The rest become
        // NULL.
        if (!report.checked() && !sonara_vocabulary::RECORD_FIELDS[f].on_error) view.present = false;
        bind_field(insert_, ++at, view);
    }
    bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    if (ok) {
        sqlite3_reset(latest_);
        sqlite3_bind_blob(latest_, 1, report.path.data(), static_cast<int>(report.path.size()), SQLITE_STATIC);
        sqlite3_bind_int64(latest_, 2, sqlite3_last_insert_rowid(db_));
        sqlite3_bind_int(latest_, 3, passed ? 1 : 0);
        ok = sqlite3_step(latest_) == SQLITE_DONE;
    }
    if (!ok) {
        error_ = sqlite_error(db_, "the results store: cannot write");
        return false;
    }
    ++pending_;
    // The 512th record commits however little time has passed. At one record every two seconds,
    // each add commits.
    if (pending_ >= BATCH_RECORDS || std::chrono::steady_clock::now() - batch_start_ >= BATCH_TIME) return commit();
    return true;
}

bool Store::commit() {
    // The count is cleared before COMMIT. On failure the batch is rolled back, so its records are
    // not kept, and error_ says why.
    pending_ = 0;
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error_ = sqlite_error(db_, "the results store: cannot commit");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

bool Store::finish_run(const RunCounts &counts) {
    // The runs row is still updated when the commit fails. ok carries that failure into the
    // result.
    bool ok = pending_ == 0 || commit();
    sqlite3_stmt *statement = nullptr;
    const char *sql = "UPDATE runs SET finished = strftime('%Y-%m-%d %H:%M:%f', 'now'), files = ?2, checked = ?3, "
                      "reused = ?4, failed = ?5, not_checked = ?6, exit_status = ?7 WHERE id = ?1";
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
        error_ = sqlite_error(db_, "the results store: cannot close the run");
        return false;
    }
    sqlite3_bind_int64(statement, 1, run_);
    sqlite3_bind_int64(statement, 2, static_cast<int64_t>(counts.files));
    sqlite3_bind_int64(statement, 3, static_cast<int64_t>(counts.checked));
    sqlite3_bind_int64(statement, 4, static_cast<int64_t>(counts.reused));
    sqlite3_bind_int64(statement, 5, static_cast<int64_t>(counts.failed));
    sqlite3_bind_int64(statement, 6, static_cast<int64_t>(counts.not_checked));
    sqlite3_bind_int(statement, 7, counts.exit_status);
    ok = sqlite3_step(statement) == SQLITE_DONE && ok;
    // error_ keeps the commit's message when there was one. Only an update failure alone writes
    // here.
    if (!ok && error_.empty()) error_ = sqlite_error(db_, "the results store: cannot close the run");
    sqlite3_finalize(statement);
    return ok;
}

bool query_store(const std::string &path, const StoreQuery &query,
                 const std::function<bool(const std::string &, const std::string &)> &emit, std::string &why) {
    struct stat status {};
    // A missing store is reported as missing rather than as an open error.
    if (::stat(path.c_str(), &status) != 0) {
        why = "no results store at " + path;
        return false;
    }
    sqlite3 *db = connect(path, SQLITE_OPEN_READONLY, why);
    if (db == nullptr) return false;
    const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> close(db, sqlite3_close);
    const int64_t layout = scalar(db, "PRAGMA user_version");
    // Only the exact layout is read. A store never stamped by open reads as 0 and is refused.
    if (layout != STORE_SCHEMA) {
        why = "the results store " + path + " has layout " + std::to_string(layout) + ", not " + std::to_string(STORE_SCHEMA);
        return false;
    }
    std::string sql = "SELECT l.path, r.record FROM latest l JOIN records r ON r.id = l.record";
    std::string bound;
    // latest.passed is 0 for failed and unchecked files alike.
    if (query.failing) {
        sql += " WHERE l.passed = 0";
    } else if (!query.changed_since.empty()) {
        // The verdict a path had as of that run (or the last run started by that date), against
        // its latest one; a path that had none then counts as changed.
        const bool run_number = query.changed_since.find_first_not_of("0123456789") == std::string::npos;
        // An all-digit value is a run number. It is bound as text, but compared with the integer
        // c.run it is converted to a number. A date selects the highest run started at or before
        // it, compared as text. "YYYY-MM-DD" sorts below any time on that day, so only earlier
        // days count. With no such run, 0 matches no record, so every path is listed.
        const std::string as_of = run_number ? "?1" : "(SELECT COALESCE(MAX(id), 0) FROM runs WHERE started <= ?1)";
        // A path is kept unless its last record up to that run has the same passed, state and
        // error as now. IS treats two NULLs as equal.
        sql += " WHERE NOT EXISTS (SELECT 1 FROM records b WHERE b.id = (SELECT MAX(id) FROM records c WHERE "
               "c.path = l.path AND c.run <= " + as_of + ") AND b.passed = r.passed AND "
               "b.state IS r.state AND b.error IS r.error)";
        bound = query.changed_since;
    }
    sql += " ORDER BY l.path";
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        why = sqlite_error(db, "the results store");
        return false;
    }
    if (!bound.empty()) sqlite3_bind_text(statement, 1, bound.c_str(), -1, SQLITE_TRANSIENT);
    int step = SQLITE_ROW;
    bool ok = true;
    // emit answering false stops the reading. The function then answers false without setting why.
    while (ok && (step = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto *bytes = static_cast<const char *>(sqlite3_column_blob(statement, 0));
        const std::string file(bytes != nullptr ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
        const auto *record = reinterpret_cast<const char *>(sqlite3_column_text(statement, 1));
        ok = emit(file, record != nullptr ? record : "");
    }
    if (ok && step != SQLITE_DONE) {
        why = sqlite_error(db, "the results store");
        ok = false;
    }
    sqlite3_finalize(statement);
    return ok;
}

}  // namespace sonara_archive
