#if __has_include(<dbus/dbus.h>)
#include "platform/wayland/dbus_library.h"

#include <dlfcn.h>

#include <chrono>
#include <mutex>

namespace dcap {
namespace wayland {
namespace {

DBusFunctions table;
const DBusFunctions* loaded = nullptr;
std::string loadError;

void load() {
  void* lib = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    loadError = std::string("libdbus-1.so.3 cannot be loaded (") + dlerror() +
                "): install libdbus-1-3 for the GNOME and KDE capture paths";
    return;
  }
#define DCAP_DBUS_RESOLVE(name)                                           \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(lib, #name)); \
  if (table.name == nullptr) {                                            \
    loadError = "libdbus-1.so.3 lacks " #name;                            \
    return;                                                               \
  }
  DCAP_DBUS_FUNCTIONS(DCAP_DBUS_RESOLVE)
#undef DCAP_DBUS_RESOLVE
  table.dbus_threads_init_default();
  loaded = &table;
}

std::string errorText(DBusError& e) {
  std::string s = e.name != nullptr ? e.name : "D-Bus error";
  if (e.message != nullptr) s += std::string(": ") + e.message;
  return s;
}

}  // namespace

const DBusFunctions* loadDBus(std::string& error) {
  static std::once_flag once;
  std::call_once(once, load);
  if (loaded == nullptr) error = loadError;
  return loaded;
}

const DBusFunctions& dbus() { return table; }

Args::Args(DBusMessage* m) { dbus().dbus_message_iter_init_append(m, &it_); }

Args& Args::str(const std::string& s) {
  const char* p = s.c_str();
  dbus().dbus_message_iter_append_basic(&it_, DBUS_TYPE_STRING, &p);
  return *this;
}

Args& Args::path(const std::string& s) {
  const char* p = s.c_str();
  dbus().dbus_message_iter_append_basic(&it_, DBUS_TYPE_OBJECT_PATH, &p);
  return *this;
}

Args& Args::u32(uint32_t v) {
  dbus().dbus_message_iter_append_basic(&it_, DBUS_TYPE_UINT32, &v);
  return *this;
}

Args& Args::i32(int32_t v) {
  dbus().dbus_message_iter_append_basic(&it_, DBUS_TYPE_INT32, &v);
  return *this;
}

Args& Args::boolean(bool v) {
  const dbus_bool_t b = v ? 1 : 0;
  dbus().dbus_message_iter_append_basic(&it_, DBUS_TYPE_BOOLEAN, &b);
  return *this;
}

Args& Args::f64(double v) {
  dbus().dbus_message_iter_append_basic(&it_, DBUS_TYPE_DOUBLE, &v);
  return *this;
}

Args& Args::fd(int fd) {
  dbus().dbus_message_iter_append_basic(&it_, DBUS_TYPE_UNIX_FD, &fd);
  return *this;
}

Args& Args::dict(const std::vector<Entry>& entries) {
  const DBusFunctions& d = dbus();
  DBusMessageIter array, entry, variant;
  d.dbus_message_iter_open_container(&it_, DBUS_TYPE_ARRAY, "{sv}", &array);
  for (const Entry& e : entries) {
    d.dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* key = e.key.c_str();
    d.dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    const char signature[2] = {e.type, 0};
    d.dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
    if (e.type == 'u') {
      const dbus_uint32_t v = e.number;
      d.dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &v);
    } else if (e.type == 'b') {
      const dbus_bool_t v = e.number != 0;
      d.dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &v);
    } else {
      const char* v = e.text.c_str();
      d.dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &v);
    }
    d.dbus_message_iter_close_container(&entry, &variant);
    d.dbus_message_iter_close_container(&array, &entry);
  }
  d.dbus_message_iter_close_container(&it_, &array);
  return *this;
}

bool firstObjectPath(DBusMessage* reply, std::string& out) {
  DBusMessageIter it;
  if (!dbus().dbus_message_iter_init(reply, &it) ||
      dbus().dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_OBJECT_PATH) {
    return false;
  }
  const char* p = nullptr;
  dbus().dbus_message_iter_get_basic(&it, &p);
  out = p != nullptr ? p : "";
  return !out.empty();
}

bool firstVariantString(DBusMessage* reply, std::string& out) {
  const DBusFunctions& d = dbus();
  DBusMessageIter it, variant;
  if (!d.dbus_message_iter_init(reply, &it) ||
      d.dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) {
    return false;
  }
  d.dbus_message_iter_recurse(&it, &variant);
  if (d.dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_STRING) return false;
  const char* p = nullptr;
  d.dbus_message_iter_get_basic(&variant, &p);
  out = p != nullptr ? p : "";
  return !out.empty();
}

bool VariantDict::number(const std::string& key, int64_t& out) const {
  for (const auto& n : numbers) {
    if (n.first == key) {
      out = n.second;
      return true;
    }
  }
  return false;
}

bool firstDict(DBusMessage* reply, VariantDict& out) {
  const DBusFunctions& d = dbus();
  DBusMessageIter it, array, entry, variant;
  if (!d.dbus_message_iter_init(reply, &it) ||
      d.dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) {
    return false;
  }
  d.dbus_message_iter_recurse(&it, &array);
  while (d.dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
    d.dbus_message_iter_recurse(&array, &entry);
    const char* key = nullptr;
    if (d.dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
      d.dbus_message_iter_get_basic(&entry, &key);
    }
    if (key != nullptr && d.dbus_message_iter_next(&entry) &&
        d.dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
      d.dbus_message_iter_recurse(&entry, &variant);
      DBusBasicValue v{};
      switch (d.dbus_message_iter_get_arg_type(&variant)) {
        case DBUS_TYPE_UINT32:
          d.dbus_message_iter_get_basic(&variant, &v);
          out.numbers.emplace_back(key, v.u32);
          break;
        case DBUS_TYPE_INT32:
          d.dbus_message_iter_get_basic(&variant, &v);
          out.numbers.emplace_back(key, v.i32);
          break;
        case DBUS_TYPE_UINT64:
          d.dbus_message_iter_get_basic(&variant, &v);
          out.numbers.emplace_back(key, static_cast<int64_t>(v.u64));
          break;
        case DBUS_TYPE_STRING:
          d.dbus_message_iter_get_basic(&variant, &v);
          out.strings.emplace_back(key, v.str != nullptr ? v.str : "");
          break;
        default:
          break;
      }
    }
    d.dbus_message_iter_next(&array);
  }
  return true;
}

std::unique_ptr<Bus> Bus::open(const std::string& address, std::string& error) {
  if (address.empty()) {
    error = "DBUS_SESSION_BUS_ADDRESS is not set, so the session bus cannot be reached";
    return nullptr;
  }
  const DBusFunctions& d = dbus();
  DBusError e;
  d.dbus_error_init(&e);
  DBusConnection* c = d.dbus_connection_open_private(address.c_str(), &e);
  if (c != nullptr && !d.dbus_bus_register(c, &e)) {
    d.dbus_connection_close(c);
    d.dbus_connection_unref(c);
    c = nullptr;
  }
  if (c == nullptr) {
    error = "cannot reach the session bus (" + errorText(e) + ")";
    d.dbus_error_free(&e);
    return nullptr;
  }
  d.dbus_connection_set_exit_on_disconnect(c, false);
  auto bus = std::unique_ptr<Bus>(new Bus());
  bus->c_ = c;
  return bus;
}

Bus::~Bus() {
  for (DBusMessage* m : queued_) dbus().dbus_message_unref(m);
  if (c_ != nullptr) {
    dbus().dbus_connection_close(c_);
    dbus().dbus_connection_unref(c_);
  }
}

bool Bus::connected() const { return dbus().dbus_connection_get_is_connected(c_); }

DBusMessage* Bus::call(DBusMessage* m, int timeoutMs, std::string& error) {
  const DBusFunctions& d = dbus();
  DBusError e;
  d.dbus_error_init(&e);
  DBusMessage* reply = d.dbus_connection_send_with_reply_and_block(c_, m, timeoutMs, &e);
  d.dbus_message_unref(m);
  if (reply == nullptr) {
    error = errorText(e);
    d.dbus_error_free(&e);
  }
  return reply;
}

DBusMessage* Bus::waitForSignal(const char* interface, const char* member, const std::string& path,
                                int timeoutMs) {
  const DBusFunctions& d = dbus();
  auto matches = [&](DBusMessage* m) {
    const char* p = d.dbus_message_get_path(m);
    return d.dbus_message_is_signal(m, interface, member) && p != nullptr && path == p;
  };
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (matches(*it)) {
      DBusMessage* m = *it;
      queued_.erase(it);
      return m;
    }
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    while (DBusMessage* m = d.dbus_connection_pop_message(c_)) {
      if (matches(m)) return m;
      // Signals of no interest are dropped; at most a few are kept.
      if (queued_.size() < 16 && d.dbus_message_get_path(m) != nullptr) {
        queued_.push_back(m);
      } else {
        d.dbus_message_unref(m);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || !d.dbus_connection_read_write(c_, static_cast<int>(left))) return nullptr;
  }
}

}  // namespace wayland
}  // namespace dcap
#endif
