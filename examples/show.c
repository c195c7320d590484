/* Shows a picture on the first display, with the command line's photo options.
 *
 *     cc show.c $(pkg-config --cflags --libs panelshow) -o show && ./show photo.jpg
 */
#include <panelshow/panelshow.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s PICTURE\n", argv[0]);
        return 2;
    }
    panelshow_options *options = panelshow_options_new();
    if (options == NULL || panelshow_options_set(options, "photo", NULL) != 0) {
        fprintf(stderr, "show: %s\n", panelshow_last_error());
        return 1;
    }
    panelshow_display *display = NULL;
    int status = panelshow_open(NULL, 0, &display);
    if (status == 0) {
        status = panelshow_show_file(display, argv[1], options);
    }
    if (status != 0) {
        fprintf(stderr, "show: %s (%s)\n", panelshow_last_error(), panelshow_error_name(status));
    }
    panelshow_close(display);
    panelshow_options_free(options);
    return status == 0 ? 0 : 1;
}
