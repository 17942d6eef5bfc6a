// Every API route: method, path pattern and the name of its handler.
// Access rules are not part of a row: the middleware derives them from the
// method and path alone, for every request.
#ifndef MIRELO_API_ROUTE_TABLE_H_
#define MIRELO_API_ROUTE_TABLE_H_

#include <span>
#include <string_view>

namespace mirelo::api {

struct RouteSpec {
  std::string_view method;
  std::string_view pattern;  // path with {name} segments
  std::string_view handler;
};

std::span<const RouteSpec> RouteTable();

}  // namespace mirelo::api

#endif  // MIRELO_API_ROUTE_TABLE_H_
