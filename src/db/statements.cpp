/*
 * Runs a batch of reads one at a time through the virtual Query.
 */
#include "db/statements.h"

namespace talent::db {

Task<std::vector<Result<Rows>>> Statements::QueryEach(std::vector<Statement> statements) {
  std::vector<Result<Rows>> out;
  out.reserve(statements.size());
  for (Statement& st : statements) {
    // An error is stored in its statement's place, and later reads still run.
    out.push_back(co_await Query(std::move(st.sql), std::move(st.params)));
  }
  co_return out;
}

}  // namespace talent::db
