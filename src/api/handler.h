#pragma once

#include <string_view>

#include "frame/envelope.h"
#include "frame/router.h"

namespace talent::api {

using ServiceOp = Task<frame::TalentHttpResult> (*)(frame::Context&);

// The common handler: call the service operation, write its result as JSON
// with status 200.
frame::Handler Call(ServiceOp op);
// The same, printing a console line after (or before) the service call.
frame::Handler CallThenPrint(ServiceOp op, std::string_view line);
frame::Handler PrintThenCall(std::string_view line, ServiceOp op);

// The four handler objects of the talent API.
const frame::HandlerObject& TalentGetApi();       // GET  /vorsee/c/g/...
const frame::HandlerObject& TalentPostApi();      // POST /vorsee/c/p/...
const frame::HandlerObject& TalentAuthGetApi();   // GET  /vorsee/c/t/g/..., behind the guards
const frame::HandlerObject& TalentAuthPostApi();  // POST /vorsee/c/t/p/..., behind the guards

// Routes outside the talent API.
Task<void> Ping(frame::Context& ctx);
Task<void> DouyinAuth(frame::Context& ctx);
// GET /healthz: the process serves (200 {"status":"ok"}).
Task<void> Healthz(frame::Context& ctx);
// GET /readyz: 200 {"status":"ready","failing":[]} when MariaDB and Redis
// answer within a short deadline (one check at a time for all callers, its
// verdict shared for 250 ms); 503 {"status":"unready","failing":[...]}
// naming each part that did not ("database", "redis"); 503
// {"status":"stopping","failing":["shutdown"]} once a graceful stop began.
Task<void> Readyz(frame::Context& ctx);
Task<void> IsLogin(frame::Context& ctx);

}  // namespace talent::api
