#include "engine/walk.h"

#include <boost/json.hpp>
#include <vector>

namespace kelp_engine {

namespace bj = boost::json;

const KeyPolicy& walk_all() {
  static const WalkAll all;
  return all;
}

kelp::expected<void, Error> walk(bj::value& value, const KeyPolicy& policy, Visitor visit) {
  struct Frame {
    bj::value* container;
    const KeyPolicy* policy;
    std::size_t next = 0;
    std::size_t actions = 0;  // where this object's actions start in `actions`
  };
  std::vector<Frame> stack;
  std::vector<KeyAction> actions;  // of every object on the stack, in stack order

  // Visits a string or enters a container; returns the visitor's error.
  auto enter = [&](bj::value& v, const KeyPolicy* p) -> kelp::expected<void, Error> {
    if (v.is_string()) return visit(v.get_string(), StrKind::text);
    if (v.is_array()) {
      stack.push_back(Frame{&v, p, 0, actions.size()});
    } else if (v.is_object()) {
      const bj::object& o = v.get_object();
      const std::size_t base = actions.size();
      for (const auto& member : o) actions.push_back(p->action(o, std::string_view(member.key())));
      stack.push_back(Frame{&v, p, 0, base});
    }
    return {};
  };

  if (auto r = enter(value, &policy); !r) return r;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.container->is_array()) {
      bj::array& a = f.container->get_array();
      if (f.next == a.size()) {
        stack.pop_back();
        continue;
      }
      bj::value& child = a[f.next++];
      if (auto r = enter(child, f.policy); !r) return r;
      continue;
    }
    bj::object& o = f.container->get_object();
    if (f.next == o.size()) {
      actions.resize(f.actions);
      stack.pop_back();
      continue;
    }
    const std::size_t i = f.next++;
    bj::value& child = (o.begin() + static_cast<std::ptrdiff_t>(i))->value();
    const KeyPolicy* p = f.policy;  // `f` may move when a frame is pushed
    switch (actions[f.actions + i]) {
      case KeyAction::skip: break;
      case KeyAction::walk:
        if (auto r = enter(child, p); !r) return r;
        break;
      case KeyAction::walk_all:
        if (auto r = enter(child, &walk_all()); !r) return r;
        break;
      case KeyAction::json:
        if (child.is_string()) {
          if (auto r = visit(child.get_string(), StrKind::json); !r) return r;
        } else if (auto r = enter(child, &walk_all()); !r) {
          return r;
        }
        break;
    }
  }
  return {};
}

std::string json_strings(const bj::value& value) {
  std::string out;
  std::vector<const bj::value*> stack{&value};
  while (!stack.empty()) {
    const bj::value* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      out.append(v->get_string().data(), v->get_string().size());
      out.push_back('\n');
    } else if (v->is_array()) {
      const bj::array& a = v->get_array();
      for (auto it = a.rbegin(); it != a.rend(); ++it) stack.push_back(&*it);
    } else if (v->is_object()) {
      const bj::object& o = v->get_object();
      for (auto it = o.end(); it != o.begin();) stack.push_back(&(--it)->value());
    }
  }
  return out;
}

}  // namespace kelp_engine
