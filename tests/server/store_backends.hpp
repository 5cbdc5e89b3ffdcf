// Store tests over both engines: each test of a suite derived from StoreOn runs on a SQLite file
// in a fresh folder and on a fresh database of the test program's throwaway PostgreSQL (skipped,
// saying why, where PostgreSQL is not installed).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/store.hpp"
#include "support/postgres/postgres.hpp"
#include "temp_folder.hpp"

namespace relaytest {

class StoreOn : public testing::TestWithParam<store::Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == store::Engine::SQLite) {
      where_ = store::Location::File(Dir() / store::Store::kFileName);
      return;
    }
    std::string why;
    auto* pg = support::Postgres::Shared(&why);
    if (!pg) GTEST_SKIP() << "no PostgreSQL for these tests: " << why;
    auto url = pg->NewDatabase();
    ASSERT_TRUE(url) << url.error().Text();
    where_ = store::Location{store::Engine::PostgreSQL, *url};
  }

  bool OnSQLite() const { return GetParam() == store::Engine::SQLite; }
  // The SQLite file's folder (made by the first Open).
  std::filesystem::path Dir() const { return tmp_.Path() / "nested" / "data"; }
  const store::Location& Where() const { return where_; }

  // The store opened (again) at this test's location; a failure ends the test.
  store::Store Open(store::Options options = {}) {
    auto st = store::Store::Open(where_, options);
    if (!st) throw std::runtime_error(st.error().Text());
    return std::move(*st);
  }

 private:
  TempFolder tmp_;
  store::Location where_;
};

inline std::string EngineName(const testing::TestParamInfo<store::Engine>& info) {
  return info.param == store::Engine::SQLite ? "SQLite" : "PostgreSQL";
}

}  // namespace relaytest

#define VELLICOR_STORE_ENGINES(suite)                                                         \
  INSTANTIATE_TEST_SUITE_P(Engines, suite,                                                    \
                           testing::Values(store::Engine::SQLite, store::Engine::PostgreSQL), \
                           relaytest::EngineName)
