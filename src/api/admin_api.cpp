/*
 * Builds handlers that fill in the whole response from content held by reference, so that content
 * must outlive the routes.
 */
#include "api/admin_api.h"

#include <utility>

#include "common/metrics.h"

namespace talent::api {

frame::Handler Metrics(const AdminContent& content) {
  return [&content](frame::Context& ctx) -> Task<void> {
    ctx.resp.status = 200;
    ctx.resp.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    // Scraped anew for each request.
    ctx.resp.body = content.metrics->Scrape();
    co_return;
  };
}

frame::Handler StaticFile(const std::optional<std::string>& text, std::string content_type) {
  // The type is moved into the handler because the parameter is gone when a request arrives.
  return [&text, type = std::move(content_type)](frame::Context& ctx) -> Task<void> {
    if (!text) {
      ctx.resp.status = 404;
      ctx.resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
      ctx.resp.body = "not found\n";
      co_return;
    }
    ctx.resp.status = 200;
    ctx.resp.headers.Set("Content-Type", type);
    ctx.resp.body = *text;
  };
}

}  // namespace talent::api
