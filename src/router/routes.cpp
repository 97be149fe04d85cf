// The route table: every URL of the service, its middleware and its handler.
#include "router/routes.h"

#include "api/handler.h"
#include "api/system_api.h"
#include "middleware/middleware.h"
#include "payment/wxpay_service.h"

namespace talent::router {

void DeclareRoutes(frame::Router& r) {
  using middleware::DuplicateVerify;
  using middleware::ErrorHandler;
  using middleware::WxAuth;

  // Runs first on every request, matched or not.
  r.Use(middleware::MiddlewareCORS);

  // Talent API.
  auto c = r.NewGroup("/vorsee/c", {ErrorHandler});
  c.BindObject("GET", "/g", api::TalentGetApi());
  c.BindObject("POST", "/p", api::TalentPostApi());

  auto t = c.Child("/t", {DuplicateVerify, WxAuth});
  t.BindObject("GET", "/g", api::TalentAuthGetApi());
  t.BindObject("POST", "/p", api::TalentAuthPostApi());

  // System API (selection tasks, assignments, payment) binds under these groups.
  auto sys = c.Child("/api");
  auto sys_selection = sys.Child("/selection");
  sys_selection.Bind("GET", "/list", api::SecTaskList);
  auto sys_t = sys.Child("/t", {DuplicateVerify, WxAuth});
  sys_t.Bind("GET", "/secTask/list", api::SecTaskList);
  sys_t.Bind("GET", "/assignment/list", api::AssignmentList);
  sys_t.Bind("POST", "/assignment/add", api::AssignmentAdd);
  sys_t.Bind("POST", "/wxpay/pay", payment::WxPay);

  // Outside the talent API, any method.
  auto root = r.Root();
  root.Bind("*", "/ping", api::Ping);
  root.Bind("*", "/douyinauth", api::DouyinAuth);
  // Operations: liveness and readiness for load balancers, no guard.
  root.Bind("GET", "/healthz", api::Healthz);
  root.Bind("GET", "/readyz", api::Readyz);
}

void DeclareAdminRoutes(frame::Router& r, const api::AdminContent& content) {
  // No middleware: operators and scrapers only, on a loopback address by default.
  auto root = r.Root();
  root.Bind("GET", "/metrics", api::Metrics(content));
  root.Bind("GET", "/openapi.yaml", api::StaticFile(content.openapi, "application/yaml"));
  root.Bind("GET", "/try-it", api::StaticFile(content.try_it, "text/html; charset=utf-8"));
}

}  // namespace talent::router
