#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/task.h"
#include "frame/context.h"

namespace talent::frame {

// Handlers and middleware are coroutines on the request's I/O thread.
using Handler = std::function<Task<void>(Context&)>;
using Next = std::function<Task<void>()>;
using Middleware = std::function<Task<void>(Context&, const Next&)>;

// A stateless handler object: its public operations by name. Binding it under a
// pattern registers one route per operation at pattern + "/" + UrlName(name).
struct HandlerObject {
  std::string_view name;
  std::vector<std::pair<std::string_view, Handler>> operations;
};

// "GetLeadVorsTeamId" -> "get-lead-vors-team-id".
std::string UrlName(std::string_view operation);

class Router {
 public:
  class Group {
   public:
    // A child starts with a copy of this group's middleware and appends its own.
    Group Child(std::string_view prefix, std::vector<Middleware> extra = {}) const;
    void Bind(std::string_view method, std::string_view path, Handler handler) const;
    void BindObject(std::string_view method, std::string_view pattern,
                    const HandlerObject& object) const;

   private:
    friend class Router;
    Group(Router& router, std::string prefix, std::vector<Middleware> middleware)
        : router_(&router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
    Router* router_;
    std::string prefix_;
    std::vector<Middleware> middleware_;
  };

  // Global middleware, run first on every request (also unmatched ones).
  void Use(Middleware m) { global_.push_back(std::move(m)); }
  Group Root() { return Group(*this, "", {}); }
  Group NewGroup(std::string_view prefix, std::vector<Middleware> middleware) {
    return Group(*this, std::string(prefix), std::move(middleware));
  }
  // method "*" binds every method.
  void Add(std::string_view method, std::string path, std::vector<Middleware> chain,
           Handler handler);

  // Runs the request through the global middleware, the route's middleware and
  // its handler. Never throws: a failure becomes status 500 with a fixed text
  // (its own text goes to the standard log).
  Task<void> Dispatch(Context& ctx) const;
  // Answers a request the server refused before routing (malformed, too large,
  // over the connection cap) through the global middleware only, so that it
  // carries the same cross-origin headers as any other answer.
  Task<void> Refuse(Context& ctx, int status, std::string_view text) const;

  // Every registered "METHOD path", sorted (for tests and the start-up log).
  std::vector<std::string> RouteList() const;
  // The same routes as (method, path template): a route's number, set on the
  // request it matched (Request::route), is its place in this list.
  std::vector<std::pair<std::string, std::string>> RouteTemplates() const;

 private:
  struct Route {
    std::vector<Middleware> chain;
    Handler handler;
    size_t number = 0;
  };
  const Route* Find(const std::string& method, const std::string& path) const;

  std::vector<Middleware> global_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
};

}  // namespace talent::frame
