/* GLib's reading of one desktop file, printed as "key=value" lines, for the
 * parser tests to compare with: glib_desktop_oracle FILE. Localized values
 * follow the locale variables of the environment. Exit status 3 when GLib
 * does not load the file as an application. */
#include <gio/gdesktopappinfo.h>
#include <locale.h>
#include <stdio.h>

static void print_value(const char* key, const char* value) {
  if (value != NULL) printf("%s=%s\n", key, value);
}

static void print_list(const char* key, const char* const* items) {
  if (items == NULL) return;
  printf("%s=", key);
  for (; *items != NULL; ++items) printf("%s;", *items);
  printf("\n");
}

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  if (argc != 2) {
    fprintf(stderr, "usage: glib_desktop_oracle FILE\n");
    return 2;
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(argv[1]);
  if (info == NULL) return 3;
  GAppInfo* app = G_APP_INFO(info);
  print_value("name", g_app_info_get_name(app));
  print_value("generic_name", g_desktop_app_info_get_generic_name(info));
  print_value("comment", g_app_info_get_description(app));
  print_value("exec", g_app_info_get_commandline(app));
  char* icon = g_desktop_app_info_get_string(info, "Icon");
  print_value("icon", icon);
  g_free(icon);
  print_list("keywords", g_desktop_app_info_get_keywords(info));
  print_value("startup_wm_class", g_desktop_app_info_get_startup_wm_class(info));
  printf("no_display=%d\n", g_desktop_app_info_get_nodisplay(info) ? 1 : 0);
  printf("hidden=%d\n", g_desktop_app_info_get_is_hidden(info) ? 1 : 0);
  printf("terminal=%d\n", g_desktop_app_info_get_boolean(info, "Terminal") ? 1 : 0);
  const char* const* actions = g_desktop_app_info_list_actions(info);
  print_list("actions", actions);
  for (; actions != NULL && *actions != NULL; ++actions) {
    char* name = g_desktop_app_info_get_action_name(info, *actions);
    printf("action.%s.name=%s\n", *actions, name);
    g_free(name);
  }
  g_object_unref(info);
  return 0;
}
