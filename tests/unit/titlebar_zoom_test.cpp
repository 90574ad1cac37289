// Zoom steps, the zoom file's text and whole-file writes, as pure functions.
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/app/data_files.hpp"
#include "src/titlebar/view.hpp"

namespace kv {
namespace {

TEST(TitlebarZoomSteps, NearestStepWithTiesToTheLowerStep) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::size_t> cases[] = {
      {1.0, 5},   {1.2, 7},    {1.375, 7}, {1.3, 7},  {0.5, 0},  {0.4, 0},   {-3, 0},   {2.0, 10},
      {5, 10},    {0.67, 1},   {2.0 / 3, 1}, {0.72, 2}, {0.625, 1}, {1.1, 6}, {1e300, 10}, {inf, 10},
      {-inf, 0},  {std::numeric_limits<double>::quiet_NaN(), 5},
  };
  for (auto [factor, step] : cases) EXPECT_EQ(nearest_zoom_step(factor), step) << factor;
}

TEST(TitlebarZoomSteps, EveryStepTextReadsBackAsItsOwnStep) {
  for (std::size_t step = 0; step < zoom_factors.size(); ++step) {
    auto factor = parse_zoom_text(zoom_texts[step]);
    ASSERT_TRUE(factor) << zoom_texts[step];
    EXPECT_EQ(nearest_zoom_step(*factor), step);
    EXPECT_DOUBLE_EQ(*factor, zoom_factors[step]);
  }
}

TEST(TitlebarZoomFile, OnlyAFiniteDecimalNumberParses) {
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {" 1.3\n", 1.3},  {"1.375", 1.375}, {"5", 5.0},       {"\t2\r\n", 2.0},  {"+1.5", 1.5},
      {"-0.5", -0.5},   {"1e300", 1e300}, {"abc", std::nullopt}, {"", std::nullopt},
      {"   ", std::nullopt}, {"nan", std::nullopt}, {"NaN", std::nullopt}, {"inf", std::nullopt},
      {"-infinity", std::nullopt}, {"1e400", std::nullopt}, {"1.2.3", std::nullopt},
      {"1,5", std::nullopt}, {"1.5x", std::nullopt}, {"0x1p0", std::nullopt}, {"++1", std::nullopt},
      {"1 2", std::nullopt}, {std::string_view("1\0", 2), std::nullopt},
  };
  for (auto [text, factor] : cases) EXPECT_EQ(parse_zoom_text(text), factor) << '"' << text << '"';
}

class TitlebarWholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("kv-titlebar-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path folder;
};

TEST_F(TitlebarWholeFile, ReplacesTheOldContentAndLeavesNoTemporary) {
  auto path = folder / "zoom";
  ASSERT_TRUE(write_file_whole(path, "1.25 and a much longer first content"));
  ASSERT_TRUE(write_file_whole(path, "2"));
  EXPECT_EQ(read(path), "2");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(TitlebarWholeFile, FailuresAreReportedAndKeepTheOldFile) {
  EXPECT_FALSE(write_file_whole(folder / "missing" / "zoom", "1"));
  // A folder where the file should be cannot be replaced by a file.
  std::filesystem::create_directories(folder / "zoom");
  auto written = write_file_whole(folder / "zoom", "1");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().display().empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder / "zoom"));
  EXPECT_FALSE(std::filesystem::exists(folder / "zoom.tmp"));
}

}  // namespace
}  // namespace kv
