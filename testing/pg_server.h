// A private PostgreSQL 15 server for the sync's tests and benchmarks (nothing
// it holds must survive a crash, so it never waits for the disk): its own
// cluster under a temporary folder, reached only through a Unix socket in
// "<home>/run" (the local runtime's layout), trust authentication, the
// runtime's user. Needs RIZODIV_SOURCE_DIR (the schema is
// testing/sync_database.sql).
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/testing/temp_dir.h"

namespace testing_peers {

inline int pgRun(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A private PostgreSQL 15 cluster under a temporary folder, listening only on a
// Unix socket in "<home>/run" (the runtime's own layout), with trust
// authentication and the runtime's user. Started once for the suite; as root
// it runs as the "postgres" account, which may not run as root.
class pgServer {
 public:
  static pgServer& get() {
    static pgServer* server = new pgServer();
    return *server;
  }
  std::string home() const { return dir_.path() + "/home"; }
  std::string socketDir() const { return home() + "/run"; }
  static constexpr int kPort = 54329;
  std::string dsn(const std::string& db) const {
    return "host='" + socketDir() + "'" + " port=" + std::to_string(kPort) + " user=zuvuded dbname=" + db +
           " sslmode=disable";
  }
  // A fresh database with the runtime's sync objects.
  std::string freshDatabase() {
    static std::atomic<int> n{0};
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    psql("postgres", "CREATE DATABASE " + name);
    if (pgRun(psqlCommand(name) + " -v ON_ERROR_STOP=1 -f " + std::string(RIZODIV_SOURCE_DIR) +
            "/testing/sync_database.sql") != 0) {
      throw std::runtime_error("loading the schema failed");
    }
    return name;
  }
  std::string psqlCommand(const std::string& db) const {
    return "/usr/lib/postgresql/15/bin/psql -X -q -h " + socketDir() + " -p " + std::to_string(kPort) +
           " -U zuvuded -d " + db;
  }
  void psql(const std::string& db, const std::string& sql) const {
    if (pgRun(psqlCommand(db) + " -v ON_ERROR_STOP=1 -c \"" + sql + "\"") != 0) {
      throw std::runtime_error("psql failed: " + sql);
    }
  }
  std::string query(const std::string& db, const std::string& sql) const {
    const std::string out = dir_.path() + "/out.txt";
    if (pgRun(psqlCommand(db) + " -At -v ON_ERROR_STOP=1 -c \"" + sql + "\" -o " + out) != 0) {
      throw std::runtime_error("psql failed: " + sql);
    }
    std::ifstream in(out);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  pgServer() {
    const std::string bin = "/usr/lib/postgresql/15/bin/";
    const std::string as = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    std::filesystem::create_directories(socketDir());
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    if (::geteuid() == 0 && pgRun("chown -R postgres " + dir_.path()) != 0) {
      throw std::runtime_error("chown for postgres failed");
    }
    const std::string data = dir_.path() + "/data";
    if (pgRun(as + bin + "initdb --no-sync -D " + data + " -U zuvuded --auth=trust -E UTF8") != 0) {
      throw std::runtime_error("initdb failed");
    }
    if (pgRun(as + bin + "pg_ctl -D " + data + " -l " + dir_.path() + "/pg.log -w -t 120 -o \"-k " + socketDir() +
            " -p " + std::to_string(kPort) + " -c listen_addresses='' -c fsync=off -c synchronous_commit=off -c full_page_writes=off\" start") != 0) {
      throw std::runtime_error("pg_ctl start failed");
    }
    std::atexit([] {
      pgServer& s = get();
      const std::string asUser = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
      pgRun(asUser + "/usr/lib/postgresql/15/bin/pg_ctl -D " + s.dir_.path() + "/data -m immediate stop");
      std::error_code ec;
      std::filesystem::remove_all(s.dir_.path(), ec);
    });
  }
  base::TempDir dir_;
};

}  // namespace testing_peers
