#include "varpage_paging.h"

#include <algorithm>
#include <limits>

#include <rime/common.h>
#include <rime/composition.h>
#include <rime/context.h>
#include <rime/menu.h>
#include <rime/schema.h>

#include "varpage_table.h"

namespace rime {
namespace varpage {
namespace {

enum class PageStatus { kClient, kFixed, kUnavailable };

struct ResolvedPage {
  size_t start = 0;
  size_t count = 0;
  PageStatus status = PageStatus::kFixed;
};

size_t FixedPageSize(Schema* schema) {
  if (schema && schema->page_size() >= 2)
    return static_cast<size_t>(schema->page_size());
  return 1;
}

bool HasCandidateAt(Menu& menu, size_t index) {
  return index < std::numeric_limits<size_t>::max() &&
         menu.Prepare(index + 1) > index;
}

ResolvedPage ResolvePage(Schema* schema, Context* context, size_t index,
                         bool use_resolver) {
  ResolvedPage page;
  Composition& composition = context->composition();
  if (composition.empty() || !composition.back().menu)
    return page;
  // Hold the menu: the resolver may run engine code that replaces segments.
  an<Menu> menu = composition.back().menu;
  std::optional<Binding> binding;
  if (use_resolver)
    binding = FindBinding(context);
  if (!HasCandidateAt(*menu, index)) {
    if (binding)
      page.status = PageStatus::kUnavailable;
    return page;
  }
  if (binding) {
    rime_varpage_page answer{0, 0};
    const Bool ok = binding->resolver(binding->context_object,
                                      binding->session_id, index, &answer);
    // The caps keep a hostile page from making the menu translate its whole
    // candidate list just to check the page's end.
    const size_t cap = RIME_VARPAGE_MAX_PAGE_COUNT;
    if (ok && answer.count > 0 && answer.count <= cap &&
        (answer.start <= index || answer.start - index <= cap) &&
        answer.start <= std::numeric_limits<size_t>::max() - answer.count &&
        menu->Prepare(answer.start + answer.count) >=
            answer.start + answer.count) {
      page.start = answer.start;
      page.count = answer.count;
      page.status = PageStatus::kClient;
    } else {
      page.status = PageStatus::kUnavailable;
    }
    return page;
  }
  const size_t size = FixedPageSize(schema);
  page.start = index - index % size;
  page.count = size;
  return page;
}

// librime 1.8.5 has no Context::Highlight; this is its equivalent: clamp to
// the last candidate the menu can give, and notify only on a change.
void Highlight(Context* context, size_t index) {
  Composition& composition = context->composition();
  if (composition.empty() || !composition.back().menu)
    return;
  Segment& segment = composition.back();
  const size_t count = segment.menu->Prepare(index + 1);
  const size_t target = count > 0 ? std::min(count - 1, index) : 0;
  if (segment.selected_index == target)
    return;
  segment.selected_index = target;
  context->update_notifier()(context);
}

size_t HighlightAndTag(Context* context, size_t index) {
  Highlight(context, index);
  Composition& composition = context->composition();
  if (composition.empty())
    return 0;
  composition.back().tags.insert("paging");
  return composition.back().selected_index;
}

void PublishDecision(Context* context, size_t index, bool client) {
  if (!FindBinding(context))
    return;
  WriteProperty(context, kIndexProperty, std::to_string(index));
  if (client)
    WriteProperty(context, kSourceProperty, kSourceClient);
}

// The candidate at the same offset on `page` as `current` had on the page
// it left, clamped to the page's last candidate.
size_t SameOffset(const ResolvedPage& left, size_t current,
                  const ResolvedPage& page) {
  const size_t offset = current >= left.start ? current - left.start : 0;
  return page.start + std::min(page.count - 1, offset);
}

}  // namespace

void WriteProperty(Context* context, const std::string& name,
                   const std::string& value) {
  if (context->get_property(name) != value)
    context->set_property(name, value);
}

bool NextPage(Schema* schema, Context* context, bool use_resolver) {
  Composition& composition = context->composition();
  if (composition.empty() || !composition.back().menu)
    return false;
  an<Menu> menu = composition.back().menu;
  const size_t current = composition.back().selected_index;
  const ResolvedPage page = ResolvePage(schema, context, current, use_resolver);
  const bool cycle = schema && schema->page_down_cycle();
  switch (page.status) {
    case PageStatus::kUnavailable:
      break;
    case PageStatus::kClient: {
      const size_t end = page.start + page.count;
      if (HasCandidateAt(*menu, end)) {
        const ResolvedPage next = ResolvePage(schema, context, end, use_resolver);
        if (next.status == PageStatus::kClient) {
          const size_t index =
              HighlightAndTag(context, SameOffset(page, current, next));
          PublishDecision(context, index, true);
        }
      } else if (cycle) {
        PublishDecision(context, HighlightAndTag(context, 0), true);
      }
      break;
    }
    case PageStatus::kFixed: {
      const size_t size = FixedPageSize(schema);
      if (HasCandidateAt(*menu, current - current % size + size)) {
        PublishDecision(context, HighlightAndTag(context, current + size),
                        false);
      } else if (cycle) {
        PublishDecision(context, HighlightAndTag(context, 0), false);
      }
      break;
    }
  }
  return true;
}

bool PreviousPage(Schema* schema, Context* context, bool use_resolver) {
  Composition& composition = context->composition();
  if (composition.empty())
    return false;
  const size_t current = composition.back().selected_index;
  const ResolvedPage page = ResolvePage(schema, context, current, use_resolver);
  switch (page.status) {
    case PageStatus::kUnavailable:
      break;
    case PageStatus::kClient:
      if (page.start == 0) {
        PublishDecision(context, HighlightAndTag(context, 0), true);
      } else {
        const ResolvedPage previous =
            ResolvePage(schema, context, page.start - 1, use_resolver);
        if (previous.status == PageStatus::kClient) {
          const size_t index =
              HighlightAndTag(context, SameOffset(page, current, previous));
          PublishDecision(context, index, true);
        }
      }
      break;
    case PageStatus::kFixed: {
      const size_t size = FixedPageSize(schema);
      const size_t target = current >= size ? current - size : 0;
      PublishDecision(context, HighlightAndTag(context, target), false);
      break;
    }
  }
  return true;
}

bool SelectCandidateAt(Schema* schema, Context* context, int slot,
                       bool use_resolver) {
  if (slot < 0 || context->composition().empty())
    return false;
  const size_t current = context->composition().back().selected_index;
  const ResolvedPage page = ResolvePage(schema, context, current, use_resolver);
  if (page.status == PageStatus::kUnavailable)
    return false;
  if (static_cast<size_t>(slot) >= page.count)
    return false;
  return context->Select(page.start + static_cast<size_t>(slot));
}

void OnContextChanged(Context* context) {
  if (!context)
    return;
  std::lock_guard<std::recursive_mutex> guard(EngineGuard());
  if (!SweepAndFind(context))
    return;
  Composition& composition = context->composition();
  if (composition.empty()) {
    WriteProperty(context, kIndexProperty, "");
    WriteProperty(context, kSourceProperty, "");
  } else {
    WriteProperty(context, kIndexProperty,
                  std::to_string(composition.back().selected_index));
  }
}

}  // namespace varpage
}  // namespace rime
