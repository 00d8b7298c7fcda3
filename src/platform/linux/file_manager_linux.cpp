// Selecting files in the desktop's file manager through the session bus.
#include <gio/gio.h>

#include <memory>

#include "platform/platform.h"

namespace tessary::platform {

namespace {

// These deleters let unique_ptr release GLib's error, object, string and variant handles on every
// return path.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
struct GFree {
  void operator()(void* p) const { g_free(p); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Takes ownership of the GError and frees it after copying its message; a null error gives a
// generic text.
Error from_gerror(GError* raw) {
  ErrorPtr error(raw);
  return Error(error ? error->message : "erro desconhecido");
}

Result<std::string> file_uri(const fs::path& path) {
  GError* error = nullptr;
  std::unique_ptr<char, GFree> uri(g_filename_to_uri(path.c_str(), nullptr, &error));
  if (!uri) return std::unexpected(from_gerror(error));
  return std::string(uri.get());
}

}  // namespace

Result<void> show_items_in_file_manager(const fs::path& folder,
                                        const std::vector<fs::path>& files) {
  GError* error = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  // No session bus: no desktop to show anything on.
  if (!bus) return std::unexpected(from_gerror(error));

  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  // A file whose URI cannot be built is left out rather than failing the call, so the list sent
  // may be empty.
  for (const auto& file : files)
    if (auto uri = file_uri(file)) g_variant_builder_add(&uris, "s", uri->c_str());
  // g_variant_new consumes the builder and the call takes over the floating variant; the reply is
  // awaited for up to 10 seconds.
  std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error));
  if (reply) return {};
  // The D-Bus error is kept because it is what the caller gets even when the fallback below also
  // fails.
  Error show_error = from_gerror(error);

  // No file manager answers on the bus: open the folder the ordinary way.
  auto folder_uri = file_uri(folder);
  if (!folder_uri) return std::unexpected(std::move(show_error));
  // from_gerror has already freed the previous error, and GLib needs an empty slot before it can
  // report a new one.
  error = nullptr;
  if (g_app_info_launch_default_for_uri(folder_uri->c_str(), nullptr, &error)) return {};
  g_clear_error(&error);
  return std::unexpected(std::move(show_error));
}

}  // namespace tessary::platform
