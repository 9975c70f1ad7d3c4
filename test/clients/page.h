/*
 * The page that every scrolling test client draws (X11, Win32 and Wayland),
 * one formula for all of them; test/js/helpers/page.js computes the same
 * colours on the script side. Colours for column x (0 = the window's left
 * edge):
 *   page row r:     R = r & 255, G = ((r >> 8) & 15) << 4 | ((x >> 4) & 15),
 *                   B = (3 * x + 5 * r) & 255
 *   header row v:   R = 255 - v, G = 255, B = (x & 8) ? 0 : 255
 *   footer row v:   R = v, G = 0, B = (x & 8) ? 255 : 0  (v = 0 at its top)
 *   sidebar (x, y): R = 255 - ((11 * y) & 63), G = (5 * y + x) & 255,
 *                   B = (x & 4) ? 40 : 200
 *   toolbar row t:  R = 30, G = 60 + t, B = (x & 16) ? 255 : 0
 * so every page row below 4096 differs from every other row, and from the
 * bar rows, in every column.
 */
#ifndef DCAP_TEST_CLIENT_PAGE_H
#define DCAP_TEST_CLIENT_PAGE_H

static inline void page_pixel(int x, int r, unsigned char rgb[3]) {
  rgb[0] = (unsigned char)(r & 255);
  rgb[1] = (unsigned char)((((r >> 8) & 15) << 4) | ((x >> 4) & 15));
  rgb[2] = (unsigned char)((3 * x + 5 * r) & 255);
}

static inline void header_pixel(int x, int v, unsigned char rgb[3]) {
  rgb[0] = (unsigned char)(255 - v);
  rgb[1] = 255;
  rgb[2] = (x & 8) ? 0 : 255;
}

static inline void footer_pixel(int x, int v, unsigned char rgb[3]) {
  rgb[0] = (unsigned char)v;
  rgb[1] = 0;
  rgb[2] = (x & 8) ? 255 : 0;
}

static inline void sidebar_pixel(int x, int y, unsigned char rgb[3]) {
  rgb[0] = (unsigned char)(255 - ((11 * y) & 63));
  rgb[1] = (unsigned char)((5 * y + x) & 255);
  rgb[2] = (x & 4) ? 40 : 200;
}

static inline void toolbar_pixel(int x, int t, unsigned char rgb[3]) {
  rgb[0] = 30;
  rgb[1] = (unsigned char)(60 + t);
  rgb[2] = (x & 16) ? 255 : 0;
}

#endif
