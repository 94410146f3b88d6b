// --value: the subscription values of Codex, Claude and Cursor, their block on the screen and
// their members in the document.
#include "adapter/all/summary/value.h"

#include <algorithm>
#include <functional>

#include "adapter/all/quota.h"
#include "adapter/claude/tier.h"
#include "adapter/cursor/account.h"
#include "parallel.h"
#include "render.h"
#include "util.h"

namespace qm::all::summary {
namespace {

using subscription::format_money_short;
using subscription::format_row;
using subscription::ValueReport;
using subscription::ValueRow;
using terminal::color::paint;

// Returns the cost of the first agent entry whose name matches exactly; nullopt when the totals
// hold no such agent, which gather_value takes to mean no row for that agent.
std::optional<double> agent_spend(const SummaryTotals& totals, std::string_view agent) {
  for (const auto& a : totals.agents)
    if (a.name == agent) return a.cost;
  return std::nullopt;
}

std::string fixed(double value, int decimals) { return render::format_fixed(value, decimals); }

// Appends one agent's block: a heading, then either a projection from the weekly window when
// project_window_value yields one, or the plain period spend, and last the shorter window's use
// whenever it is known.
void render_row(std::string& out, const ValueRow& row, const std::optional<SummaryPeriod>& period,
                const ConsoleSettings& console) {
  const std::string heading = row.agent + "  ·  " + subscription::plan_price_label(row.plan);
  out += "    " + paint(console, heading, agent_color_style(row.agent)) + "\n";
  const auto& price = row.plan.monthly_price;
  // A row with no limits, as every Cursor row built in gather_value is, always takes the spend
  // branch below.
  std::optional<quota::WindowProgress> weekly = row.limits ? row.limits->weekly : std::nullopt;
  if (auto value = subscription::project_window_value(weekly)) {
    const auto& p = *weekly;
    const std::string label = subscription::window_label(p.window_minutes);
    const double minutes = static_cast<double>(p.window_minutes);
    // Minutes become days by dividing by 1440. With a 10080-minute window and 4320 elapsed, this
    // prints 3.0d used and (10080-4320)/1440 = 4.0d to reset; max keeps the reset at 0 when
    // elapsed overruns the window.
    out += format_row(label + " limit " + fixed(p.used_percent, 0) + "% used over " + fixed(p.elapsed_minutes / 1440, 1) +
                          "d · resets in " + fixed(std::max(minutes - p.elapsed_minutes, 0.0) / 1440, 1) + "d · " +
                          format_money_short(p.spend) + " API-equiv spent",
                      console);
    out += format_row("→ full " + label + " quota ≈ " + format_money_short(value->full_quota_value) + "  ·  ≈ " +
                          format_money_short(value->monthly_value) + "/mo of API usage",
                      console);
    if (price)
      out += "      " +
             paint(console,
                   "→ quota worth up to " + fixed(value->monthly_value / *price, 0) + "× your $" + fixed(*price, 0) +
                       "/mo plan",
                   Style::Yellow) +
             "\n";
    else
      out += format_row("pass --" + row.agent + "-plan <PRICE> to turn this into a value multiple", console);
    out += format_row("on pace to use ~" + fixed(value->projected_use_percent, 0) + "% of the " + label +
                          " quota by reset",
                      console);
    // Below 3% used, the projection rests on very little usage, so a caveat line follows it.
    if (p.used_percent < 3)
      out += format_row("rough estimate — only " + fixed(p.used_percent, 0) + "% of the quota sampled so far", console);
  } else {
    const std::string suffix = period ? " (" + period->from + " → " + period->to + ")" : "";
    const std::string spent = "spent " + format_money_short(row.spend) + " this period" + suffix;
    if (price) {
      // This ratio divides the period's spend by the monthly price without scaling to a month: $50
      // spent against a $20 plan prints 2.5×.
      out += format_row(spent + " → " + fixed(row.spend / *price, 1) + "× the $" + fixed(*price, 0) + "/mo plan",
                        console);
    } else {
      out += format_row(spent, console);
      out += format_row("pass --" + row.agent + "-plan <PRICE> for a value ratio", console);
    }
    // live_limits tells apart a limit reading whose weekly window could not be projected from
    // having no reading at all.
    out += format_row(row.live_limits ? "not enough usage in the current limit window to extrapolate yet"
                                      : "no live limits available to extrapolate a weekly quota",
                      console);
  }
  // The shorter window is printed after either branch whenever the limits carry one.
  if (row.limits && row.limits->shorter)
    out += format_row(subscription::window_label(row.limits->shorter->window_minutes) + " window: " +
                          fixed(row.limits->shorter->used_percent, 0) + "% used",
                      console);
}

}  // namespace

// Runs only the readings a row or the document needs: the Codex limit state when Codex has spend,
// the Claude usage limits when Claude has spend or a document is wanted and Claude is named, and
// the Cursor auth or account on the same terms. It then builds one row per agent with spend, in
// the order codex, claude, cursor.
ValueGathering gather_value(const std::vector<UsageRow>& rows, const SummaryTotals& totals, const SummaryArgs& args,
                            const cctz::time_zone& zone, bool document, const clock::Clock& clock) {
  const CommonOptions& o = args.common;
  const auto codex = agent_spend(totals, "codex"), claude = agent_spend(totals, "claude"),
             cursor = agent_spend(totals, "cursor");
  // An empty agent list counts every agent as named.
  auto named = [&](std::string_view agent) { return o.agents.empty() || util::slice_contains(o.agents, agent); };

  ValueGathering value;
  std::optional<quota::LimitState> codex_state;
  std::optional<std::string> tier, membership;
  // Each reading waits on its own service, so they run side by side.
  std::vector<std::function<void()>> readings;
  if (codex) readings.emplace_back([&] { codex_state = quota::codex_limit_state(rows, o.offline, zone, clock); });
  if (claude || (document && named("claude")))
    readings.emplace_back([&] {
      value.claude = claude::limits::load_usage_limits(o.offline, claude::limits::kSummaryMaxAgeMs, clock);
      // The tier is read only when no --claude-plan is given; resolve_claude_plan receives both.
      if (claude && !args.claude_plan) tier = claude::read_rate_limit_tier();
    });
  if ((cursor && !args.cursor_plan) || (document && named("cursor")))
    readings.emplace_back([&] {
      if (cursor && !args.cursor_plan) membership = cursor::account::read_cursor_auth().membership_type;
      if (document && named("cursor")) value.cursor_account = cursor::account::load_cursor_account(o.offline);
    });
  parallel::run_tasks(readings.size(), readings.size(), [&](std::size_t i) { readings[i](); });

  ValueReport& report = value.report;
  report.period = totals.period;
  // Codex spend gets a row only when a limit state was read; its limits always count as live.
  if (codex && codex_state)
    report.rows.push_back(
        {"codex", *codex, subscription::resolve_codex_plan(codex_state->plan_type, args.codex_plan), codex_state, true});
  if (claude) {
    // value.claude was loaded, because claude being set queued that reading; the row is live only
    // when a limit state comes of it.
    auto state = quota::claude_state_from_reading(*value.claude, rows, clock.now_ms(), zone);
    bool live = state.has_value();
    report.rows.push_back(
        {"claude", *claude, subscription::resolve_claude_plan(tier, args.claude_plan), std::move(state), live});
  }
  if (cursor) {
    // --cursor-plan wins over the account's membership type; when neither parses, a
    // default-constructed plan is used.
    auto plan = parse_cursor_plan(args.cursor_plan);
    if (!plan) plan = parse_cursor_plan(membership);
    report.rows.push_back({"cursor", *cursor, plan.value_or(subscription::SubscriptionPlan{}), std::nullopt, false});
  }
  // Dropping it also keeps add_value_members from writing a Claude account member.
  if (!document) value.claude.reset();  // read for the limit state only
  return value;
}

// Builds the heading, with the period in grey when known, a grey note when no agent has a row,
// then each row in order.
std::string render_value_block(const ValueReport& report, const ConsoleSettings& console) {
  std::string out = "\n  subscription value";
  if (report.period) out += paint(console, "  ·  " + report.period->from + " → " + report.period->to, Style::Grey);
  out += "\n";
  if (report.rows.empty()) out += paint(console, "    no agent usage to value", Style::Grey) + "\n";
  for (const auto& row : report.rows) render_row(out, row, report.period, console);
  return out;
}

// The Cursor and Claude members are written only when they were read; the subscription member is
// always written.
void add_value_members(nlohmann::json& document, const ValueGathering& value) {
  if (value.cursor_account) document["cursorAccount"] = *value.cursor_account;
  if (value.claude) add_claude_account(document, *value.claude);
  document["subscription"] = subscription::subscription_value_json(value.report);
}

}  // namespace qm::all::summary
