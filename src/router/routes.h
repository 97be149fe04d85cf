#pragma once

#include "api/admin_api.h"
#include "frame/router.h"

namespace talent::router {

// Declares every route of the service on `r`.
void DeclareRoutes(frame::Router& r);
// Declares the admin listener's routes on `r`; `content` must outlive it.
void DeclareAdminRoutes(frame::Router& r, const api::AdminContent& content);

}  // namespace talent::router
