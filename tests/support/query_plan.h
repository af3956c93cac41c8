// EXPLAIN QUERY PLAN read back, for the tests that pin the plan of a store's page queries.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"

namespace kes::test {

// The plan's detail lines, one a line; parameters stay unbound.
inline std::string query_plan(db::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
  if (!stmt) return "cannot plan: " + stmt.error();
  std::string plan;
  for (;;) {
    auto step = stmt->step();
    if (!step) return plan + "failed: " + step.error();
    if (*step == db::Statement::Step::Done) break;
    plan += stmt->raw_text(3) + "\n";
  }
  return plan;
}

// One page query and what its plan must and must not say.
struct PlanCase {
  std::string name;
  std::string sql;
  std::vector<std::string> has;
  std::vector<std::string> lacks;
};

inline void expect_plans(db::Connection& conn, const std::vector<PlanCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plan = query_plan(conn, c.sql);
    for (const auto& part : c.has)
      EXPECT_NE(plan.find(part), std::string::npos) << part << "\n" << plan;
    for (const auto& part : c.lacks)
      EXPECT_EQ(plan.find(part), std::string::npos) << part << "\n" << plan;
  }
}

}  // namespace kes::test
