// The system bus through GDBus: one private connection per request, synchronous calls with a
// bounded wait, so the route task (which owns its thread) needs no main loop.
#include "core_daemon/route/desktop_bus.hpp"

#include "gobject_ptr.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/socket.h>

#include <string_view>
#include <thread>
#include <utility>

namespace telvo_gui::core_daemon::route_operations::desktop_bus {
namespace {

using telvo_protocol::make_unexpected;
using Result = telvo_protocol::expected<void, std::string>;

constexpr const char* kResolved = "org.freedesktop.resolve1";
constexpr const char* kResolvedPath = "/org/freedesktop/resolve1";
constexpr const char* kResolvedManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kNoSuchLink = "org.freedesktop.resolve1.NoSuchLink";
constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
constexpr const char* kNetworkManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
// Twenty look-ups with a pause between them make 19 pauses, so about 950 ms of waiting on top of
// the calls themselves.
constexpr int kDeviceLookups = 20;
constexpr std::chrono::milliseconds kDeviceLookupPause{50};

// An error's text once, the error freed.
std::string take(GError* error) {
  // The message is copied out before the error that owns it is freed. A null error is accepted and
  // gives a fixed text.
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Owns one reference to a variant and drops it at the end of the scope. Copying is disabled
// because two holders would drop the same reference twice.
struct VariantPtr {
  GVariant* value = nullptr;
  explicit VariantPtr(GVariant* v) : value(v) {}
  VariantPtr(const VariantPtr&) = delete;
  VariantPtr& operator=(const VariantPtr&) = delete;
  ~VariantPtr() {
    if (value != nullptr) g_variant_unref(value);
  }
};

// A connection of our own to the system bus, with the timeout applied to each call made on it. It
// can be moved but not copied, and it is closed when the holder goes out of scope.
class Connection {
 public:
  static telvo_protocol::expected<Connection, std::string> open(std::chrono::milliseconds timeout) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) return make_unexpected("no system bus: " + take(error));
    // A new connection rather than the process-wide one g_bus_get_sync would share, so closing it
    // disturbs nobody else. The message-bus flag makes GDBus send the Hello that a bus demands
    // before any other call.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Freed before the result is checked, so both the failure and the success path release it.
    g_free(address);
    if (connection == nullptr) return make_unexpected("no system bus: " + take(error));
    return Connection(GObjectPtr<GDBusConnection>::adopt(connection), timeout);
  }

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() {
    // Closed now, not when GDBus's worker thread gets round to the last reference.
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }

  // Asks the bus itself rather than the named service, so the question does not start a service
  // that is not running. A failed call counts as no owner.
  bool has_owner(const char* name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), nullptr);
    if (reply == nullptr) return false;
    VariantPtr held(reply);
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    return owned != FALSE;
  }

  // The reply (the caller's to unref), or null with `error` set (when not null).
  GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
                 GVariant* arguments, const GVariantType* reply_type, GError** error) {
    // The call consumes floating `arguments`, so callers pass a fresh g_variant_new() and never
    // unref it. A reply that does not match a non-null `reply_type` comes back as an error, which
    // lets callers unpack without checking. The timeout covers this one call, not a series.
    return g_dbus_connection_call_sync(connection_.get(), destination, path, interface, method, arguments, reply_type,
                                       G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout_.count()), nullptr, error);
  }

  // A call whose reply carries nothing; the error in words, with `what` before it.
  Result call_void(const char* destination, const char* path, const char* interface, const char* method,
                   GVariant* arguments, std::string_view what) {
    GError* error = nullptr;
    GVariant* reply = call(destination, path, interface, method, arguments, nullptr, &error);
    if (reply == nullptr) return make_unexpected(fmt::format("{}: {}", what, take(error)));
    g_variant_unref(reply);
    return {};
  }

 private:
  Connection(GObjectPtr<GDBusConnection> connection, std::chrono::milliseconds timeout)
      : connection_(std::move(connection)), timeout_(timeout) {}

  GObjectPtr<GDBusConnection> connection_;
  std::chrono::milliseconds timeout_;
};

// Keeps nothing but the timeout between requests: each method opens its own connection and closes
// it on return, so a bus restarted in between leaves no stale connection behind.
class SystemBus final : public DesktopBus {
 public:
  explicit SystemBus(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // An unreachable bus also gives false.
  bool resolved_running() override {
    auto bus = Connection::open(timeout_);
    return bus && bus->has_owner(kResolved);
  }

  // Five calls in a fixed order, stopping at the first refusal. Settings made before that stay on
  // the link until revert_link() clears them.
  Result set_link(std::uint32_t index, address_v4 server, LinkDns routing) override {
    auto bus = Connection::open(timeout_);
    if (!bus) return make_unexpected(bus.error());
    const auto link = static_cast<gint32>(index);
    // Names the method and link in the error, as in "systemd-resolved refused SetLinkDNS on link
    // 7: ...".
    const auto manager = [&](const char* method, GVariant* arguments) {
      return bus->call_void(kResolved, kResolvedPath, kResolvedManager, method, arguments,
                            fmt::format("systemd-resolved refused {} on link {}", method, index));
    };
    const auto bytes = server.to_bytes();
    GVariantBuilder servers;
    g_variant_builder_init(&servers, G_VARIANT_TYPE("a(iay)"));
    g_variant_builder_add_value(
        &servers, g_variant_new("(i@ay)", static_cast<gint32>(AF_INET),
                                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1)));
    // "~." is a routing domain that every name ends in: look-ups go to this link's server alone.
    GVariantBuilder domains;
    g_variant_builder_init(&domains, G_VARIANT_TYPE("a(sb)"));
    // TRUE marks the domain as routing only, not a search suffix. For any other routing the list
    // stays empty, which replaces whatever domains the link had.
    if (routing == LinkDns::Global) g_variant_builder_add(&domains, "(sb)", ".", TRUE);
    if (auto done = manager("SetLinkDNS", g_variant_new("(ia(iay))", link, &servers)); !done) {
      // The domains builder has not been handed to g_variant_new() yet, so its memory must be
      // released here. The later returns need no such step, since SetLinkDomains has consumed it
      // by then.
      g_variant_builder_clear(&domains);
      return done;
    }
    if (auto done = manager("SetLinkDomains", g_variant_new("(ia(sb))", link, &domains)); !done) return done;
    // Set for either routing, so the link's server can also be asked for names that match no
    // link's domain.
    if (auto done = manager("SetLinkDefaultRoute", g_variant_new("(ib)", link, TRUE)); !done) return done;
    // Names asked on the local network would leave by it in clear.
    if (auto done = manager("SetLinkLLMNR", g_variant_new("(is)", link, "no")); !done) return done;
    return manager("SetLinkMulticastDNS", g_variant_new("(is)", link, "no"));
  }

  Result revert_link(std::uint32_t index) override {
    auto bus = Connection::open(timeout_);
    // No bus, or no resolved on it: what it was told went with it.
    if (!bus || !bus->has_owner(kResolved)) return {};
    GError* error = nullptr;
    GVariant* reply = bus->call(kResolved, kResolvedPath, kResolvedManager, "RevertLink",
                                g_variant_new("(i)", static_cast<gint32>(index)), nullptr, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
    // Null when the error did not come from the other side, a local timeout for example; such an
    // error is reported as a failure. The name must be read before take() frees the error.
    gchar* remote = g_dbus_error_get_remote_error(error);
    const bool gone = remote != nullptr && std::string_view(remote) == kNoSuchLink;
    g_free(remote);
    const std::string text = take(error);
    // An interface that has vanished took its settings along, so there is nothing left to revert.
    // The check comes after take() so that the error is freed on this path too.
    if (gone) return {};
    return make_unexpected(fmt::format("systemd-resolved refused RevertLink on link {}: {}", index, text));
  }

  Result keep_unmanaged(const std::string& name) override {
    auto bus = Connection::open(timeout_);
    // Without NetworkManager nobody would manage the device, so this counts as success.
    if (!bus || !bus->has_owner(kNetworkManager)) return {};
    GError* error = nullptr;
    GVariant* reply = nullptr;
    // A device just made reaches NetworkManager a moment after the kernel announced it.
    for (int attempt = 0; reply == nullptr; ++attempt) {
      reply = bus->call(kNetworkManager, kNetworkManagerPath, kNetworkManager, "GetDeviceByIpIface",
                        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(o)"), &error);
      if (reply != nullptr) break;
      // The last failed attempt returns at once instead of pausing again. Whatever the error was,
      // the earlier attempts are retried, and only the last one's text is reported.
      if (attempt + 1 == kDeviceLookups) {
        return make_unexpected(fmt::format("NetworkManager has no device {}: {}", name, take(error)));
      }
      // GLib expects the error pointer to be null on entry to the next call.
      g_clear_error(&error);
      std::this_thread::sleep_for(kDeviceLookupPause);
    }
    VariantPtr device_reply(reply);
    const gchar* device = nullptr;
    // "&o" lends the path from inside the reply instead of copying it, so device_reply must live
    // until the last call that uses `device`.
    g_variant_get(reply, "(&o)", &device);
    GVariant* managed_reply = bus->call(kNetworkManager, device, "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", kDevice, "Managed"), G_VARIANT_TYPE("(v)"), &error);
    if (managed_reply == nullptr) {
      return make_unexpected(fmt::format("NetworkManager's device {}: {}", name, take(error)));
    }
    VariantPtr managed_held(managed_reply);
    GVariant* inner = nullptr;
    g_variant_get(managed_reply, "(v)", &inner);
    // Unpacking "(v)" gives a reference of its own, separate from the reply's, hence a second
    // holder.
    VariantPtr inner_held(inner);
    // A device already unmanaged is left untouched, and a value that is not a boolean ends here
    // the same way.
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(inner) == FALSE) return {};
    return bus->call_void(kNetworkManager, device, "org.freedesktop.DBus.Properties", "Set",
                          g_variant_new("(ssv)", kDevice, "Managed", g_variant_new_boolean(FALSE)),
                          fmt::format("NetworkManager refused to leave {} unmanaged", name));
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

// Opens no connection, so it succeeds with no bus present; failures show up in the separate
// requests.
std::shared_ptr<DesktopBus> system_bus(std::chrono::milliseconds timeout) {
  return std::make_shared<SystemBus>(timeout);
}

}  // namespace telvo_gui::core_daemon::route_operations::desktop_bus
