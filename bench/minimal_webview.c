/* The start-up yardstick of bench/ui/window_bench.mjs: the least a WebKitGTK
 * 4.1 program does to show a page. One GtkWindow with one WebKitWebView on
 * the default web context, showing a small page that passes the bench's
 * "labelled" check (document language, theme attribute, a visible #sidebar).
 * With --automation, WebKitWebDriver may drive that view, so that it starts
 * the same way as kavo --automation. Every other argument is the path of an
 * image file (the bench passes kavo's cached thumbnails): the page shows each
 * as a 180 x 140 box of class "thumb", so that the bench can time the first
 * screen of thumbnails against kavo's. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kHead[] =
    "<!doctype html><html lang=\"en-US\" data-theme=\"dark\"><head><meta charset=\"utf-8\">"
    "<title>minimal</title><style>body{background:#1c1c1e;margin:0}"
    ".thumb{width:180px;height:140px;object-fit:cover;margin:6px}</style></head>"
    "<body><nav id=\"sidebar\">Library</nav><div id=\"thumbs\">";
static const char kTail[] = "</div></body></html>";

static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer view) {
  (void)session;
  return WEBKIT_WEB_VIEW(view);
}

static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                  gpointer view) {
  (void)context;
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

int main(int argc, char** argv) {
  gboolean automation = FALSE;
  GString* page = g_string_new(kHead);
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--automation") == 0) {
      automation = TRUE;
      continue;
    }
    gchar* uri = g_filename_to_uri(argv[i], NULL, NULL);
    if (!uri) continue;
    gchar* attr = g_markup_escape_text(uri, -1);
    g_string_append_printf(page, "<img class=\"thumb\" src=\"%s\">", attr);
    g_free(attr);
    g_free(uri);
  }
  g_string_append(page, kTail);
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                     "is-controlled-by-automation", automation, NULL));
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1270, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  /* A file: base lets the page load the image files. */
  webkit_web_view_load_html(view, page->str, "file:///");
  g_string_free(page, TRUE);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
