#include "jobs/identity.h"

namespace mirelo::jobs {
namespace {

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Call WithOwnerUserID(Call call, std::string_view user_id) {
  std::string id = Trim(user_id);
  if (id.empty()) return call;
  call.identity_ = Identity{std::move(id), ""};
  return call;
}

Call WithAnonHash(Call call, std::string_view anon_hash) {
  std::string h = Trim(anon_hash);
  if (h.empty()) return call;
  call.identity_ = Identity{"", std::move(h)};
  return call;
}

Call WithRunID(Call call, std::string_view run_id) {
  std::string id = Trim(run_id);
  if (id.empty()) return call;
  call.run_id_ = std::move(id);
  return call;
}

}  // namespace mirelo::jobs
