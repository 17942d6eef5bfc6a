/*
 * Checks that Collect's GDAL engine question offers the preset engine as its default, that the
 * Raster Preview question follows only when Docker is chosen, and that an answer other than 1 or 2
 * ends Collect with an error. Replies go through a pipe, and the questions run until the replies
 * run out.
 */
#include "setup/prompt.h"

#include <unistd.h>

#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace mirelo::setup {
namespace {

// Runs the questions over piped replies until they run out and returns what
// was shown.
std::string Asked(const std::string& replies, const Answers& preset) {
  int fds[2];
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_EQ(::pipe(fds), 0);
  // Closing the write end below makes the prompter read end of input after the last reply instead
  // of blocking.
  EXPECT_EQ(::write(fds[1], replies.data(), replies.size()),
            static_cast<ssize_t>(replies.size()));
  ::close(fds[1]);
  std::ostringstream out;
  IOPrompter p(fds[0], out);
  State state;
  state.users_exist = true;  // no administrator questions
  (void)Collect(p, state, preset);
  ::close(fds[0]);
  return out.str();
}

TEST(CollectTest, EngineQuestionDefaultsToTheOfferedEngine) {
  constexpr char kQuestion[] = "GDAL engine (1=Docker, 2=Sandbox without Docker):";
  constexpr char kRaster[] = "Enable Raster Preview?";
  Answers sandbox;
  sandbox.gdal_engine = "sandbox";
  // The empty second line accepts the shown default, so the sandbox preset stays in force and no
  // raster question is printed.
  std::string shown = Asked("gis.example.test\n\n", sandbox);
  EXPECT_NE(shown.find(std::string(kQuestion) + " [2]"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kRaster), std::string::npos) << shown;

  shown = Asked("gis.example.test\n\n", Answers{});
  EXPECT_NE(shown.find(std::string(kQuestion) + " [1]"), std::string::npos) << shown;
  EXPECT_NE(shown.find(kRaster), std::string::npos) << shown;

  // Typed answers override the default, a wrong one ends the questions.
  shown = Asked("gis.example.test\n1\n", sandbox);
  EXPECT_NE(shown.find(kRaster), std::string::npos) << shown;
  // Built by hand rather than through Asked, which throws away the Result that this case needs.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string bad = "gis.example.test\n3\n";
  ASSERT_EQ(::write(fds[1], bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  ::close(fds[1]);
  std::ostringstream out;
  IOPrompter p(fds[0], out);
  State state;
  state.users_exist = true;
  Result<Answers> refused = Collect(p, state, Answers{});
  ::close(fds[0]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "GDAL engine invalid: answer 1 (Docker) or 2 (Sandbox)");
}

}  // namespace
}  // namespace mirelo::setup
