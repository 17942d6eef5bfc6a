// Compiled by check_dropped_result.cmake, never linked: as written it must
// compile, and each DROP_* case must fail on the Result it drops.
#include <functional>
#include <memory>
#include <string>

#include "encerr/result.h"

namespace {

mirelo::Status Save() { return mirelo::Fail("disk full"); }
mirelo::Result<std::string> Name() { return std::string("job"); }

class Index {
 public:
  virtual ~Index() = default;
  virtual mirelo::Status Upsert(std::string_view id) = 0;
};

class MemoryIndex : public Index {
 public:
  mirelo::Status Upsert(std::string_view id) override {
    if (id.empty()) return mirelo::Fail("empty id");
    return mirelo::Ok();
  }
};

}  // namespace

int Run([[maybe_unused]] Index& index,
        [[maybe_unused]] const std::function<mirelo::Status()>& step) {
  int failures = 0;
#if defined(DROP_STATUS)
  Save();
#elif defined(DROP_RESULT)
  Name();
#elif defined(DROP_METHOD)
  index.Upsert("a");
#elif defined(DROP_CALLBACK)
  step();
#elif defined(DROP_CHAINED)
  Name().and_then([](const std::string&) { return Save(); });
#else
  if (!Save()) ++failures;
  if (auto name = Name(); !name) ++failures;
  if (!index.Upsert("a")) ++failures;
  if (!step()) ++failures;
  if (!Name().and_then([](const std::string&) { return Save(); })) ++failures;
  // The one way to drop on purpose, which review then sees.
  (void)Save();
#endif
  return failures;
}

int Use() {
  MemoryIndex index;
  return Run(index, [] { return mirelo::Ok(); });
}
