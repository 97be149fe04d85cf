#pragma once

#include <optional>
#include <string>

#include "frame/router.h"

namespace talent::metrics {
class Registry;
}

// The admin listener's routes: metrics, the API description, the try-it page.
namespace talent::api {

// What the admin listener serves; the files are read once at start.
struct AdminContent {
  const metrics::Registry* metrics = nullptr;
  std::optional<std::string> openapi;  // nullopt: the file could not be read (404)
  std::optional<std::string> try_it;
};

// GET /metrics: the Prometheus text exposition format 0.0.4.
frame::Handler Metrics(const AdminContent& content);
// A file read at start with its content type; 404 when it could not be read.
frame::Handler StaticFile(const std::optional<std::string>& text, std::string content_type);

}  // namespace talent::api
