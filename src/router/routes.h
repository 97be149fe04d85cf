#pragma once

#include "frame/router.h"

namespace talent::router {

// Declares every route of the service on `r`.
void DeclareRoutes(frame::Router& r);

}  // namespace talent::router
