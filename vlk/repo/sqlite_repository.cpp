/*
 * Implements Repository on one SQLite database file: named tables are rows of pr_tables, and
 * entries are blobs in pr_entries keyed by table id and key. Connections are pooled in idle_ under
 * m_. Each transaction takes a connection, begins a SQLite transaction on it and is registered
 * with book_, through which every later read and write finds it by tid. commit and abort end it in
 * SQLite and return its connection to the pool. The schema runs on each new connection, so the
 * first one to open the file creates the tables.
 */
#include "sqlite_repository.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

namespace vlk {

namespace {
// WAL mode lets readers go on while one writer holds the lock, and the IF NOT EXISTS clauses make
// running the schema on every new connection harmless.
const char SCHEMA[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS pr_tables(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, flags INTEGER);"
    "CREATE TABLE IF NOT EXISTS pr_entries(tbl INTEGER NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY(tbl, key)) WITHOUT ROWID;";
// How long one statement waits on a locked database before answering busy.
const int BUSY_TIMEOUT_MS = 2000;
const int BUSY_RETRY_PAUSE_MS = 10;  // between tries of a lock that answered busy at once
const size_t MAX_TABLE_NAME = 64;

// Runs a statement with bound blobs; returns the sqlite result of the first step.
struct Stmt {
    // s stays null when preparing fails; callers test it through operator bool before stepping,
    // and finalizing null does nothing.
    sqlite3_stmt *s = nullptr;
    Stmt(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Stmt() { sqlite3_finalize(s); }
    explicit operator bool() const { return s != nullptr; }
};
}  // namespace

SqliteRepository::SqliteRepository(std::string path) : path_(std::move(path)) {}

SqliteRepository::~SqliteRepository()
{
    // Transactions still open are rolled back before their connections close; idle connections
    // hold none.
    for (auto &[id, t] : book_.end_all()) {
        sqlite3_exec(t->db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(t->db);
    }
    for (sqlite3 *db : idle_)
        sqlite3_close(db);
}

sqlite3 *SqliteRepository::open_connection()
{
    {
        std::lock_guard<std::mutex> g(m_);
        // Idle connections are reused last in, first out, and already carry the schema and the
        // busy timeout.
        if (!idle_.empty()) {
            sqlite3 *db = idle_.back();
            idle_.pop_back();
            return db;
        }
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails, so the handle is closed either
        // way.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    // Two processes opening a new database at once: the switch to WAL can answer busy at once,
    // without waiting on the busy handler, so it is tried again for up to the busy timeout.
    int rc = SQLITE_BUSY;
    // At most 2000 / 10 + 1 = 201 tries, 10 ms apart.
    for (int waited_ms = 0; waited_ms <= BUSY_TIMEOUT_MS; waited_ms += BUSY_RETRY_PAUSE_MS) {
        rc = sqlite3_exec(db, SCHEMA, nullptr, nullptr, nullptr);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
            break;
        usleep(BUSY_RETRY_PAUSE_MS * 1000);
    }
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

void SqliteRepository::return_connection(sqlite3 *db)
{
    std::lock_guard<std::mutex> g(m_);
    idle_.push_back(db);
}

int SqliteRepository::state()
{
    // The state reflects only whether a connection can be had: 0 when none opens.
    sqlite3 *db = open_connection();
    if (!db)
        return 0;
    return_connection(db);
    return PR_STATE_ON_ADMIN_VOL;
}

pr_error_t SqliteRepository::lookup_table(const char *name, int flags, pr_tableid *id)
{
    // Names must be 1 to 64 characters. An empty or longer name, or a null id pointer, is refused
    // before the database is touched.
    if (!name || !*name || strlen(name) > MAX_TABLE_NAME || !id)
        return PR_INVAL_NAME;
    sqlite3 *db = open_connection();
    if (!db)
        return PR_EIO;
    pr_error_t result = PR_SUCCESS;
    sqlite3_int64 rowid = 0;
    {
        if (flags & PRFLG_CREATE) {
            // INSERT OR IGNORE leaves an existing table untouched, with its id and its first
            // flags, so repeated lookups with PRFLG_CREATE give the same id.
            Stmt ins(db, "INSERT OR IGNORE INTO pr_tables(name, flags) VALUES(?1, ?2)");
            sqlite3_bind_text(ins.s, 1, name, -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(ins.s, 2, flags);
            if (!ins || sqlite3_step(ins.s) != SQLITE_DONE)
                result = PR_EIO;
        }
        Stmt sel(db, "SELECT id FROM pr_tables WHERE name = ?1");
        sqlite3_bind_text(sel.s, 1, name, -1, SQLITE_TRANSIENT);
        // The select runs even after a failed insert, but its result counts only when the insert
        // succeeded.
        int rc = sel ? sqlite3_step(sel.s) : SQLITE_ERROR;
        // No row means the name is unknown and PRFLG_CREATE was not given, which is PR_INVAL_NAME;
        // any other step result is an I/O error.
        if (result == PR_SUCCESS) {
            if (rc == SQLITE_ROW)
                rowid = sqlite3_column_int64(sel.s, 0);
            else
                result = rc == SQLITE_DONE ? PR_INVAL_NAME : PR_EIO;
        }
    }
    // The connection goes back to the pool before the table is registered, so a lookup holds no
    // connection afterwards.
    return_connection(db);
    if (result != PR_SUCCESS)
        return result;
    book_.open_table(id, (vlk_u32)rowid);
    return PR_SUCCESS;
}

pr_error_t SqliteRepository::release_table(pr_tableid id)
{
    return book_.release_table(id);
}

pr_error_t SqliteRepository::start_trans(pr_tableid *ids, int n, int mode, pr_transid *tid, int nretry,
                                         int sleep_time)
{
    // The flag is dropped so that the mode check below sees plain RO or RW.
    mode &= ~PR_MODE_REMEMBERED_READS;  // every read is the database's own, under its lock
    if (!ids || n < 1 || !tid || (mode != PR_MODE_RO && mode != PR_MODE_RW))
        return PR_FAIL;
    auto t = std::make_shared<Trans>();
    t->mode = mode;
    if (pr_error_t err = book_.take_tables(ids, n, *t); err != PR_SUCCESS)
        return err;
    t->db = open_connection();
    if (!t->db)
        return PR_EIO;
    // Each attempt waits up to the busy timeout; a busy database is retried nretry more times.
    const char *begin = mode == PR_MODE_RW ? "BEGIN IMMEDIATE" : "BEGIN";
    // BEGIN IMMEDIATE takes the write lock at once, so a read-write transaction meets a busy
    // database here rather than at its first write; a read-only one uses a deferred BEGIN.
    int rc = SQLITE_BUSY;
    // Example: nretry 2 gives three tries, each waiting up to the busy timeout.
    for (int attempt = 0; attempt <= nretry; attempt++) {
        rc = sqlite3_exec(t->db, begin, nullptr, nullptr, nullptr);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
            break;
        if (sleep_time > 0)
            usleep(BUSY_RETRY_PAUSE_MS * 1000);
    }
    if (rc != SQLITE_OK) {
        return_connection(t->db);
        // A database still busy after every try is PR_TABLE_BUSY; any other failure is PR_EIO.
        return rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? PR_TABLE_BUSY : PR_EIO;
    }
    book_.add(t, tid);
    return PR_SUCCESS;
}

pr_error_t SqliteRepository::key_exists(const void *key, int keylen, int *exists, pr_transid tid, pr_tableid id)
{
    if (!key || keylen <= 0 || !exists)
        return PR_INVAL_KEY;
    pr_error_t err;
    auto t = book_.find(tid, id, &err);
    if (!t)
        return err;
    // Each entry query is scoped to the table by id.id and runs on the transaction's own
    // connection, inside its SQLite transaction.
    Stmt s(t->db, "SELECT 1 FROM pr_entries WHERE tbl = ?1 AND key = ?2");
    sqlite3_bind_int64(s.s, 1, id.id);
    sqlite3_bind_blob(s.s, 2, key, keylen, SQLITE_TRANSIENT);
    int rc = s ? sqlite3_step(s.s) : SQLITE_ERROR;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return PR_EIO;
    *exists = rc == SQLITE_ROW ? 1 : 0;
    return PR_SUCCESS;
}

pr_error_t SqliteRepository::read_value(const void *key, int keylen, void *value, vlk_u32 *len, pr_transid tid,
                                        pr_tableid id)
{
    if (!key || keylen <= 0 || !value || !len)
        return PR_INVAL_KEY;
    pr_error_t err;
    auto t = book_.find(tid, id, &err);
    if (!t)
        return err;
    Stmt s(t->db, "SELECT value FROM pr_entries WHERE tbl = ?1 AND key = ?2");
    sqlite3_bind_int64(s.s, 1, id.id);
    sqlite3_bind_blob(s.s, 2, key, keylen, SQLITE_TRANSIENT);
    int rc = s ? sqlite3_step(s.s) : SQLITE_ERROR;
    // A missing key answers PR_INVAL_KEY.
    if (rc == SQLITE_DONE)
        return PR_INVAL_KEY;
    if (rc != SQLITE_ROW)
        return PR_EIO;
    const void *blob = sqlite3_column_blob(s.s, 0);
    copy_stored_value(blob, (size_t)sqlite3_column_bytes(s.s, 0), value, len);
    return PR_SUCCESS;
}

pr_error_t SqliteRepository::set_entry(const void *key, int keylen, const void *value, vlk_u32 len, pr_transid tid,
                                       pr_tableid id)
{
    if (!key || keylen <= 0 || (!value && len))
        return PR_INVAL_KEY;
    pr_error_t err;
    auto t = book_.find_writable(tid, id, &err);
    if (!t)
        return err;
    // INSERT OR REPLACE overwrites an existing key, so set_entry both adds and updates.
    Stmt s(t->db, "INSERT OR REPLACE INTO pr_entries(tbl, key, value) VALUES(?1, ?2, ?3)");
    sqlite3_bind_int64(s.s, 1, id.id);
    sqlite3_bind_blob(s.s, 2, key, keylen, SQLITE_TRANSIENT);
    // A zero-length value binds "" instead of a possibly null pointer, so it is stored as an empty
    // blob rather than NULL, which the NOT NULL column would refuse.
    sqlite3_bind_blob(s.s, 3, len ? value : "", (int)len, SQLITE_TRANSIENT);
    if (!s || sqlite3_step(s.s) != SQLITE_DONE)
        return PR_EIO;
    return PR_SUCCESS;
}

pr_error_t SqliteRepository::next_key(const void *prev, int prevlen, void *key, int *keylen, pr_transid tid,
                                      pr_tableid id)
{
    if (!key || !keylen || *keylen <= 0 || (prev && prevlen <= 0))
        return PR_INVAL_KEY;
    pr_error_t err;
    auto t = book_.find(tid, id, &err);
    if (!t)
        return err;
    // SQLite orders blobs bytewise, so walking from the first key with each answer as the next
    // prev visits every key once. With keys "a" and "b", prev "a" gives "b" and prev "b" gives
    // PR_NO_MORE_KEYS.
    Stmt s(t->db, prev ? "SELECT key FROM pr_entries WHERE tbl = ?1 AND key > ?2 ORDER BY key LIMIT 1"
                       : "SELECT key FROM pr_entries WHERE tbl = ?1 ORDER BY key LIMIT 1");
    sqlite3_bind_int64(s.s, 1, id.id);
    if (prev)
        sqlite3_bind_blob(s.s, 2, prev, prevlen, SQLITE_TRANSIENT);
    int rc = s ? sqlite3_step(s.s) : SQLITE_ERROR;
    if (rc == SQLITE_DONE)
        return PR_NO_MORE_KEYS;
    if (rc != SQLITE_ROW)
        return PR_EIO;
    int n = sqlite3_column_bytes(s.s, 0);
    // A buffer that is too small leaves *keylen unchanged.
    if (n > *keylen)
        return PR_INVAL_KEY;  // the caller's buffer cannot hold it
    memcpy(key, sqlite3_column_blob(s.s, 0), (size_t)n);
    *keylen = n;
    return PR_SUCCESS;
}

pr_error_t SqliteRepository::read_entries(pr_transid tid, pr_tableid id, std::vector<RepoEntry> *out)
{
    if (!out)
        return PR_FAIL;
    pr_error_t err;
    auto t = book_.find(tid, id, &err);
    if (!t)
        return err;
    // out is cleared first, and an error partway through leaves the entries read so far in it.
    out->clear();
    Stmt s(t->db, "SELECT key, value FROM pr_entries WHERE tbl = ?1 ORDER BY key");
    sqlite3_bind_int64(s.s, 1, id.id);
    int rc = s ? sqlite3_step(s.s) : SQLITE_ERROR;
    for (; rc == SQLITE_ROW; rc = sqlite3_step(s.s)) {
        auto column = [&](int i) {
            int n = sqlite3_column_bytes(s.s, i);
            // A zero-length blob can come back as a null pointer, so it becomes an empty string
            // without being read.
            return n ? std::string(static_cast<const char *>(sqlite3_column_blob(s.s, i)), (size_t)n) : std::string();
        };
        out->push_back(RepoEntry{column(0), column(1)});
    }
    return rc == SQLITE_DONE ? PR_SUCCESS : PR_EIO;
}

pr_error_t SqliteRepository::commit(pr_transid tid)
{
    std::shared_ptr<Trans> t = book_.end(tid);
    if (!t)
        return PR_INVAL_TRANSID;
    // A failed COMMIT is rolled back, so the connection returns to the pool outside any
    // transaction.
    int rc = sqlite3_exec(t->db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        sqlite3_exec(t->db, "ROLLBACK", nullptr, nullptr, nullptr);
    return_connection(t->db);
    return rc == SQLITE_OK ? PR_SUCCESS : PR_EIO;
}

pr_error_t SqliteRepository::abort(pr_transid tid)
{
    // A tid that book_ no longer knows answers PR_INVAL_TRANSID.
    std::shared_ptr<Trans> t = book_.end(tid);
    if (!t)
        return PR_INVAL_TRANSID;
    sqlite3_exec(t->db, "ROLLBACK", nullptr, nullptr, nullptr);
    return_connection(t->db);
    return PR_SUCCESS;
}

}  // namespace vlk
