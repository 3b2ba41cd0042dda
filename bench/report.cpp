/*
 * Turns the measured series and costs into text cells and prints them as aligned tables on stdout.
 * Small helpers format one value each and show a dash where nothing was measured; cell builders
 * combine them into percentiles, ratios and per-press costs; the table collects all rows before
 * printing, because a column's width depends on every cell in it. The code relies on the order of
 * the results: the first is the baseline of each ratio and the last is the plugin. Targets are
 * printed as plain text beside the figures and are not checked here.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace qb_bench {

namespace {

// Picks unit and precision by size, to keep about two to four digits: 1,500 ns gives "1.5 µs",
// 12,345 ns "12 µs", 1,234,567 ns "1.23 ms" and 12,345,678 ns "12.3 ms". The range is chosen
// before rounding.
std::string duration(std::int64_t ns) {
  char text[32];
  const double us = static_cast<double>(ns) / 1e3;
  if (us < 10) {
    std::snprintf(text, sizeof text, "%.1f µs", us);
  } else if (us < 1000) {
    std::snprintf(text, sizeof text, "%.0f µs", us);
  } else if (us < 10'000) {
    std::snprintf(text, sizeof text, "%.2f ms", us / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f ms", us / 1e3);
  }
  return text;
}

// Takes NaN as "no ratio" and prints a dash, so callers can pass on the result of ratio_of
// unchecked. 1.5 gives "1.50×" and 12.3 gives "12×".
std::string ratio(double value) {
  if (!std::isfinite(value)) return "—";
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.2f×" : "%.0f×", value);
  return text;
}

// A zero divisor gives NaN instead of infinity, and so does a NaN on either side, since the
// comparison is then false or the quotient is NaN itself.
double ratio_of(double x, double y) {
  return y > 0 ? x / y : NAN;
}

// Takes KiB, so 3072 prints as "3.00 MiB".
std::string mib(std::int64_t kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

// Puts a comma wherever the number of digits still to come is a multiple of three: for 1234567
// that is before the 2 and before the 5, giving 1,234,567. Meant for counts of zero or more, as a
// minus sign would be counted as a digit.
std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

struct Stats {
  std::int64_t p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank quantile: the result is always a measured value, never an interpolation. For 10
// values, 0.5 gives rank 5 and 0.99 gives ceil(9.9) = 10, the largest. `values` must not be empty,
// which the callers check first; it is taken by copy because sorting must not reorder the caller's
// series.
std::int64_t quantile(std::vector<std::int64_t> values, double q) {
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Nothing, rather than zeros, for an empty series, so that "not measured" can't be read as "took
// no time".
std::optional<Stats> stats_of(const Series& series) {
  if (series.ns.empty()) return std::nullopt;
  return Stats{quantile(series.ns, 0.50), quantile(series.ns, 0.99),
               *std::max_element(series.ns.begin(), series.ns.end())};
}

// Lost means expected but without a recorded latency: 998 samples of 1,000 expected give " (2 of
// 1,000 lost)". The leading space lets callers append the result directly, and it is empty when
// nothing is missing.
std::string lost_note(const Series& series) {
  const auto lost = series.expected - static_cast<std::int64_t>(series.ns.size());
  return lost > 0 ? " (" + grouped(lost) + " of " + grouped(series.expected) + " lost)" : "";
}

std::string three(const Series& series) {
  auto s = stats_of(series);
  // A series that lost everything still says so behind the dash.
  if (!s) return "—" + lost_note(series);
  return duration(s->p50) + " / " + duration(s->p99) + " / " + duration(s->max) + lost_note(series);
}

// Divides percentile by percentile, each taken from its own sorted series; it does not pair up
// single samples. Both series need at least one sample.
std::string three_ratios(const Series& plugin, const Series& relay) {
  auto p = stats_of(plugin);
  auto r = stats_of(relay);
  if (!p || !r) return "—";
  auto of = [](std::int64_t x, std::int64_t y) {
    return ratio(ratio_of(static_cast<double>(x), static_cast<double>(y)));
  };
  return of(p->p50, r->p50) + " / " + of(p->p99, r->p99) + " / " + of(p->max, r->max);
}

// Median of the whole-burst times, with the lowest and highest added once there are at least two;
// for a single one they would only repeat the median.
std::string span(const Series& series) {
  if (series.spans_ns.empty()) return "—";
  std::string text = duration(quantile(series.spans_ns, 0.5));
  if (series.spans_ns.size() > 1) {
    const auto [low, high] = std::minmax_element(series.spans_ns.begin(), series.spans_ns.end());
    text += " (" + duration(*low) + " … " + duration(*high) + ")";
  }
  return text;
}

std::string span_ratio(const Series& plugin, const Series& relay) {
  if (plugin.spans_ns.empty() || relay.spans_ns.empty()) return "—";
  return ratio(ratio_of(static_cast<double>(quantile(plugin.spans_ns, 0.5)),
                        static_cast<double>(quantile(relay.spans_ns, 0.5))));
}

// What the process spent per press, over all its threads.
struct PerPress {
  double cpu_us = NAN, switches = NAN, wakeups = NAN;
};

// Divides by the presses expected, not by those that came back, so lost presses still count in the
// average. With 50 ms of CPU over 1,000 presses the result is 50 µs each. Without presses all
// three fields stay NaN.
PerPress per_press(const Presses& presses) {
  if (presses.latency.expected == 0) return {};
  const double n = static_cast<double>(presses.latency.expected);
  return {presses.cost.cpu_ms * 1000.0 / n, static_cast<double>(presses.cost.switches) / n,
          static_cast<double>(presses.cost.wakeups) / n};
}

// Threads that ended within a window took their counts with them.
std::string ended_note(const CpuUse& use) {
  if (use.threads_ended == 0) return "";
  return "; " + std::to_string(use.threads_ended) + " thread" +
         (use.threads_ended == 1 ? "" : "s") + " ended, uncounted";
}

std::string cost_cell(const Presses& presses) {
  const PerPress p = per_press(presses);
  // Checking one field is enough, since per_press fills in all three or none.
  if (std::isnan(p.cpu_us)) return "—";
  char text[96];
  std::snprintf(text, sizeof text, "%.1f µs, %.2f switches (%.2f wake-ups)", p.cpu_us, p.switches,
                p.wakeups);
  return text + ended_note(presses.cost);
}

// CPU ratio first, then context switches. Each turns into a dash by itself, for example when the
// relay made no switches.
std::string cost_ratios(const Presses& plugin, const Presses& relay) {
  const PerPress p = per_press(plugin), r = per_press(relay);
  return ratio(ratio_of(p.cpu_us, r.cpu_us)) + " / " + ratio(ratio_of(p.switches, r.switches));
}

// Totals over the whole window, not per press; an absent value means the window was not measured.
std::string window_cell(const std::optional<CpuUse>& use) {
  if (!use) return "—";
  char text[96];
  std::snprintf(text, sizeof text, "%.2f ms, %lld wake-ups", use->cpu_ms,
                static_cast<long long>(use->wakeups));
  return text + ended_note(*use);
}

std::string memory(const std::optional<std::int64_t>& kib) {
  return kib ? mib(*kib) : std::string("—");
}

std::string memory_ratio(const std::optional<std::int64_t>& plugin,
                         const std::optional<std::int64_t>& relay) {
  if (!plugin || !relay) return "—";
  return ratio(ratio_of(static_cast<double>(*plugin), static_cast<double>(*relay)));
}

class Table {
 public:
  // Cells are matched to the header by position when printed, so their order must follow it.
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void print(const std::vector<std::string>& header) const {
    std::vector<std::size_t> widths(header.size(), 0);
    auto width_of = [](const std::string& s) {
      std::size_t n = 0;  // code points, so that µ, × and … count once
      // UTF-8 continuation bytes have 10 as their top bits and are skipped: µ is the two bytes C2
      // B5 and counts as 1. Padding by bytes would shift the columns.
      for (unsigned char c : s)
        n += (c & 0xc0) != 0x80;
      return n;
    };
    for (std::size_t i = 0; i < header.size(); ++i)
      widths[i] = width_of(header[i]);
    for (const auto& r : rows_) {
      // The header sets the number of columns; cells beyond it are neither measured nor printed.
      for (std::size_t i = 0; i < r.size() && i < widths.size(); ++i)
        widths[i] = std::max(widths[i], width_of(r[i]));
    }
    auto line = [&](const std::vector<std::string>& cells) {
      std::string out = "|";
      for (std::size_t i = 0; i < widths.size(); ++i) {
        // A row shorter than the header is filled up with empty cells. The subtraction below is
        // unsigned and can't wrap, because each width is the maximum over this same set of cells.
        const std::string& cell = i < cells.size() ? cells[i] : std::string();
        out += " " + cell + std::string(widths[i] - width_of(cell), ' ') + " |";
      }
      std::puts(out.c_str());
    };
    line(header);
    std::string rule = "|";
    // Two dashes more than the width, to cover the space on either side of a cell.
    for (auto w : widths)
      rule += std::string(w + 2, '-') + "|";
    std::puts(rule.c_str());
    for (const auto& r : rows_)
      line(r);
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

void main_table(const Results& plugin, const Results& relay, const Settings& settings) {
  Table table;
  // The pointer to member names the series once and is applied to both results, so a row can't
  // compare two different figures. The Presses variant below does the same and adds two rows,
  // latency and cost.
  auto latency_row = [&](const std::string& figure, Series Results::*series, const char* target) {
    table.row({figure, three(plugin.*series), three(relay.*series),
               three_ratios(plugin.*series, relay.*series), target});
  };
  auto press_rows = [&](const std::string& figure, Presses Results::*presses, const char* target) {
    table.row({figure + ": press → frame", three((plugin.*presses).latency),
               three((relay.*presses).latency),
               three_ratios((plugin.*presses).latency, (relay.*presses).latency), target});
    table.row({figure + ": per press", cost_cell(plugin.*presses), cost_cell(relay.*presses),
               cost_ratios(plugin.*presses, relay.*presses), ""});
  };
  press_rows(
      "isolated, " + grouped(settings.isolated_presses) + " one every 50 ms after a quiet second",
      &Results::isolated, "p50 ≤ 1.5×");
  press_rows(
      "paced, " + grouped(settings.paced_presses) + " at " + grouped(settings.press_rate) + "/s",
      &Results::paced, "p50 ≤ 1.5×, p99 ≤ 2.5× and < 1 ms");
  press_rows("burst, " + std::to_string(settings.bursts) + " × " + grouped(settings.burst_presses) +
                 " at once",
             &Results::burst, "");
  // Uses the span of each burst, while the row above it uses the latency of each single press.
  table.row({"burst: first press → last frame (median, range)", span(plugin.burst.latency),
             span(relay.burst.latency), span_ratio(plugin.burst.latency, relay.burst.latency), ""});
  press_rows("loaded, " + grouped(settings.loaded_presses) + " isolated, " +
                 std::to_string(settings.spinners) + " processes spinning",
             &Results::loaded, "");
  latency_row("update-status → 6 stateUpdates, " + grouped(settings.statuses) + " at " +
                  grouped(settings.press_rate) + "/s",
              &Results::status, "");
  latency_row("list of " + grouped(settings.list_names) + " names → choiceUpdate, " +
                  grouped(settings.lists) + " lists",
              &Results::list, "");
  // The number of starts is taken from the plugin's own samples; the relay's may differ.
  latency_row("start → pair, " +
                  grouped(static_cast<std::int64_t>(plugin.start_to_pair.ns.size())) + " starts",
              &Results::start_to_pair, "< 20 ms (max)");
  latency_row("closePlugin → exit, connected, " +
                  grouped(static_cast<std::int64_t>(plugin.close_to_exit.ns.size())) + " runs",
              &Results::close_to_exit, "< 100 ms (max)");
  // The retrying figures exist for the plugin alone, so the relay and ratio cells stay blank here
  // and in the last row.
  table.row({"closePlugin → exit, while retrying",
             plugin.close_to_exit_retrying ? duration(*plugin.close_to_exit_retrying) : "—", "", "",
             "< 100 ms"});
  table.row({"peak RSS over the whole bench (VmHWM, VmRSS)", memory(plugin.peak_rss_kib),
             memory(relay.peak_rss_kib), memory_ratio(plugin.peak_rss_kib, relay.peak_rss_kib),
             "≤ 4 MiB"});
  table.row({"RSS (VmRSS) after the idle window", memory(plugin.steady_rss_kib),
             memory(relay.steady_rss_kib),
             memory_ratio(plugin.steady_rss_kib, relay.steady_rss_kib), ""});
  const std::string window = std::to_string(settings.window_seconds) + " s";
  table.row({"idle: CPU over " + window + ", connected", window_cell(plugin.idle),
             window_cell(relay.idle), "", "zero: no wake-up"});
  std::string retry_cell = window_cell(plugin.retrying);
  // The connection count is recorded separately from the CPU use and is added only when present.
  if (plugin.retry_connects) retry_cell += ", " + grouped(*plugin.retry_connects) + " connects";
  table.row({"CPU over " + window + ", QuellBox down, retry every 1 s", retry_cell, "", "",
             "only the retries"});

  std::puts("");
  table.print({"figure", "plugin (p50 / p99 / max)", "minimal relay", "plugin ÷ relay", "target"});
  std::puts(
      "\nLatencies run from the fake Touch Portal's write of a press line (or the fake\n"
      "QuellBox's write of a frame) to the other fake's read of what the subject made of it.\n"
      "Both fakes are one thread, polling every socket, stamping on one clock (steady_clock).\n"
      "Per press: the subject's CPU time over all its threads (schedstat), its context switches\n"
      "(voluntary + involuntary) and its wake-ups (voluntary switches: a thread slept and was\n"
      "woken), over each kind of press divided by the number of presses; the ratio column\n"
      "gives CPU / switches. A thread that ended within a window takes its counts with it\n"
      "(/proc keeps none): the cell says so. Peak RSS is the highest VmHWM or VmRSS read\n"
      "after every step.\n"
      "The loaded run keeps every CPU but one busy with spinning processes of the bench's own.\n");
}

// The paced presses of every subject, each variant of the minimal relay adding one of the
// plugin's costs.
void steps_table(const std::vector<Subject>& subjects, const std::vector<Results>& results,
                 const Settings& settings) {
  Table table;
  const Results& relay = results.front();
  // `subjects` and `results` run in parallel, so they need equal lengths. The first row compares
  // the minimal relay with itself and so shows 1.00× wherever there is a non-zero value.
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    table.row({subjects[i].label, three(results[i].paced.latency),
               three_ratios(results[i].paced.latency, relay.paced.latency),
               cost_cell(results[i].paced)});
  }
  std::printf("\npaced presses, %s at %s/s, step by step from the minimal relay:\n\n",
              grouped(settings.paced_presses).c_str(), grouped(settings.press_rate).c_str());
  table.print({"subject", "p50 / p99 / max", "ratio to the minimal relay", "per press"});
  std::puts(
      "\nThe variants are the minimal relay with one cost of the plugin's added: each line read\n"
      "as JSON with nlohmann::json, or the press handed to one or two more threads (a mutex,\n"
      "a condition variable and a queue each) of which the last writes the frame; the threaded\n"
      "JSON relay has a blocking thread per direction and parses and rebuilds every message.\n");
}

}  // namespace

void report(const std::vector<Subject>& subjects, const std::vector<Results>& results,
            const Settings& settings) {
  // A run limited to paced presses has no data for the other rows, so it prints only the step
  // table.
  if (!settings.only_paced_presses) main_table(results.back(), results.front(), settings);
  // More than two subjects means that something ran besides the relay and the plugin; with just
  // those two, a full run already shows their paced presses in the main table.
  if (subjects.size() > 2 || settings.only_paced_presses) steps_table(subjects, results, settings);
}

}  // namespace qb_bench
