// Reading an order log database back in tests, through a connection of the test's own.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessiv2::testing {

// Opens an SQLite database file for reading and writing, creating it if it is absent, on a
// connection of its own, and reads query results back as text for test checks. A failed open,
// statement or query is reported as a non-fatal gtest failure, so the test goes on with an empty
// result. value builds on rows, taking the first column of the first row.
class OrderDb {
 public:
  explicit OrderDb(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
    // Waits up to 5000 ms on a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~OrderDb() { sqlite3_close(db_); }
  // Copying is deleted because two copies would close the same handle twice.
  OrderDb(const OrderDb&) = delete;
  OrderDb& operator=(const OrderDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << sql << ": " << err;
    sqlite3_free(err);
  }

  // Every row of the query, each column as text ("NULL" for a NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    // Any step result other than SQLITE_ROW ends the loop, done or error alike, and the rows read
    // so far are returned.
    while (sqlite3_step(q) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(q); ++i) {
        if (sqlite3_column_type(q, i) == SQLITE_NULL) {
          row.emplace_back("NULL");
        } else {
          // sqlite3_column_text gives numbers in text form, so an integer 5 becomes "5".
          row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, i)));
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(q);
    return out;
  }

  std::string value(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tessiv2::testing
