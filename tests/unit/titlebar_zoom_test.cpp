// Zoom steps and the zoom file's text, as pure functions.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "src/titlebar/view.hpp"

namespace kv {
namespace {

TEST(TitlebarZoomSteps, NearestStepWithTiesToTheLowerStep) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::size_t> cases[] = {
      {1.0, 5},   {1.2, 7},  {1.375, 7},  {1.3, 7},  {0.5, 0},     {0.4, 0},
      {-3, 0},    {2.0, 10}, {5, 10},     {0.67, 1}, {2.0 / 3, 1}, {0.72, 2},
      {0.625, 1}, {1.1, 6},  {1e300, 10}, {inf, 10}, {-inf, 0},    {std::numeric_limits<double>::quiet_NaN(), 5},
  };
  for (auto [factor, step] : cases) EXPECT_EQ(nearest_zoom_step(factor), step) << factor;
}

// zoom_texts and zoom_factors are parallel arrays. If a text read back as a neighbouring step, the
// zoom would drift from one start to the next.
TEST(TitlebarZoomSteps, EveryStepTextReadsBackAsItsOwnStep) {
  for (std::size_t step = 0; step < zoom_factors.size(); ++step) {
    auto factor = parse_zoom_text(zoom_texts[step]);
    ASSERT_TRUE(factor) << zoom_texts[step];
    EXPECT_EQ(nearest_zoom_step(*factor), step);
    EXPECT_DOUBLE_EQ(*factor, zoom_factors[step]);
  }
}

// White space around the number is allowed, but anything else left over rejects the whole text.
// The last case passes its length explicitly, so that the zero byte is part of the input; without
// it the view would end at "1" and parse.
TEST(TitlebarZoomFile, OnlyAFiniteDecimalNumberParses) {
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {" 1.3\n", 1.3},
      {"1.375", 1.375},
      {"5", 5.0},
      {"\t2\r\n", 2.0},
      {"+1.5", 1.5},
      {"-0.5", -0.5},
      {"1e300", 1e300},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"1e400", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1,5", std::nullopt},
      {"1.5x", std::nullopt},
      {"0x1p0", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {std::string_view("1\0", 2), std::nullopt},
  };
  for (auto [text, factor] : cases) EXPECT_EQ(parse_zoom_text(text), factor) << '"' << text << '"';
}

}  // namespace
}  // namespace kv
