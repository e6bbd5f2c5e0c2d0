// Indexing one screenful of recognised text: 60 lines of Chinese prose,
// interface labels and English, with the installed luna_pinyin readings.
//
// "FirstFrame" is a frame never seen before, so every Chinese code is worked
// out (ICU's Han-Latin dominates); "RepeatedFrame" is the same frame again,
// its codes from the index's cache, which is what most frames of a screen
// look like. Recognition runs about once a second per display and takes
// about a second itself: goals, a first frame under 100 ms and a repeated
// one under 10 ms. Each case reports "entries" per frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchContext.h"
#include "screenwords/WordIndex.h"

namespace {

std::vector<std::string> screenful() {
  const std::vector<std::string> prose = {
      "今天的天气很好，我们一起去公园散步吧",
      "屏幕上的文字可以直接作为候选词输入",
      "这个版本修复了几个影响稳定性的问题",
      "请在设置中打开屏幕录制权限",
      "中华人民共和国国家统计局发布数据",
      "北京 上海 广州 深圳",
      "用 Git 提交代码之前请先运行测试",
      "下载 Safari 浏览器的最新版本",
      "会议时间改到明天下午三点",
      "输入法会根据上下文调整候选顺序",
  };
  const std::vector<std::string> english = {
      "New York Times - Breaking News",
      "foo_bar-baz example.com v2.1.0",
      "File Edit View History Bookmarks Window Help",
      "Pull request #42 merged into main",
      "iPhone 15 Pro Max 256GB",
  };
  std::vector<std::string> lines;
  for (int i = 0; lines.size() < 60; ++i) {
    // Vary the lines a little so that the frame is not ten lines repeated.
    const std::string suffix = " " + std::to_string(i);
    lines.push_back(prose[static_cast<std::size_t>(i) % prose.size()] + suffix);
    if (i % 2 == 0) lines.push_back(english[static_cast<std::size_t>(i / 2) % english.size()] + suffix);
  }
  return lines;
}

void BM_FirstFrame(benchmark::State& state) {
  const std::vector<std::string> lines = screenful();
  // Once per process or thread, not per frame: the readings table and this
  // thread's Han-Latin.
  vexo::WordIndex().code("你好");
  std::size_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto index = std::make_unique<vexo::WordIndex>();
    state.ResumeTiming();
    entries = index->entries(lines).size();
    benchmark::DoNotOptimize(entries);
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_RepeatedFrame(benchmark::State& state) {
  const std::vector<std::string> lines = screenful();
  vexo::WordIndex index;
  std::size_t entries = index.entries(lines).size();
  for (auto _ : state) {
    entries = index.entries(lines).size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vexo::bench::runWithContext(argc, argv); }
