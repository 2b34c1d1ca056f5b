/* Scores recognized text against the truth: character error rate (edit distance over
   code points, white space runs counted as one blank, divided by the truth's length) and
   word recall (share of the truth's words, lower-cased without edge punctuation, that
   the recognized text holds, each found word used once). Prints "CER RECALL". */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *slurp(const char *path, size_t *size) {
  FILE *file = fopen(path, "rb");
  if (!file) { perror(path); exit(1); }
  size_t capacity = 1 << 16, used = 0;
  char *data = malloc(capacity);
  size_t got;
  while ((got = fread(data + used, 1, capacity - used, file)) > 0) {
    used += got;
    if (used == capacity) data = realloc(data, capacity *= 2);
  }
  fclose(file);
  data[used] = 0;
  *size = used;
  return data;
}

/* Code points with white space runs folded into one blank and trimmed. */
static unsigned *points(const char *text, size_t size, size_t *count) {
  unsigned *out = malloc((size + 1) * sizeof *out);
  size_t n = 0;
  int blank = 1;
  for (size_t i = 0; i < size;) {
    unsigned char c = (unsigned char)text[i];
    unsigned cp;
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > size) len = 1;
    cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) cp = cp << 6 | ((unsigned char)text[i + k] & 0x3F);
    i += len;
    if (cp == ' ' || cp == '\n' || cp == '\t' || cp == '\r') {
      if (!blank) out[n++] = ' ';
      blank = 1;
    } else {
      out[n++] = cp;
      blank = 0;
    }
  }
  while (n > 0 && out[n - 1] == ' ') --n;
  *count = n;
  return out;
}

static size_t distance(const unsigned *a, size_t n, const unsigned *b, size_t m) {
  size_t *row = malloc((m + 1) * sizeof *row);
  for (size_t j = 0; j <= m; ++j) row[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= m; ++j) {
      size_t above = row[j], best = diagonal + (a[i - 1] != b[j - 1]);
      if (above + 1 < best) best = above + 1;
      if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
      row[j] = best;
      diagonal = above;
    }
  }
  size_t result = row[m];
  free(row);
  return result;
}

/* Words: lower-cased, punctuation at both ends removed, empty ones dropped. */
static size_t words(char *text, char ***out) {
  size_t count = 0, capacity = 256;
  char **list = malloc(capacity * sizeof *list);
  for (char *word = strtok(text, " \t\r\n"); word; word = strtok(NULL, " \t\r\n")) {
    size_t length = strlen(word);
    while (length > 0 && ispunct((unsigned char)word[length - 1])) word[--length] = 0;
    while (*word && ispunct((unsigned char)*word)) ++word;
    if (!*word) continue;
    for (char *c = word; *c; ++c) *c = (char)tolower((unsigned char)*c);
    if (count == capacity) list = realloc(list, (capacity *= 2) * sizeof *list);
    list[count++] = word;
  }
  *out = list;
  return count;
}

int main(int argc, char **argv) {
  if (argc != 3) { fprintf(stderr, "usage: ocr_score TRUTH RECOGNIZED\n"); return 2; }
  size_t truthSize, gotSize, n, m;
  char *truth = slurp(argv[1], &truthSize), *got = slurp(argv[2], &gotSize);
  unsigned *a = points(got, gotSize, &n), *b = points(truth, truthSize, &m);
  double cer = (double)distance(a, n, b, m) / (double)(m ? m : 1);
  char **truthWords, **gotWords;
  size_t truthCount = words(truth, &truthWords), gotCount = words(got, &gotWords), found = 0;
  char *used = calloc(gotCount + 1, 1);
  for (size_t i = 0; i < truthCount; ++i)
    for (size_t j = 0; j < gotCount; ++j)
      if (!used[j] && strcmp(truthWords[i], gotWords[j]) == 0) { used[j] = 1; ++found; break; }
  printf("%.4f %.4f\n", cer, (double)found / (double)(truthCount ? truthCount : 1));
  return 0;
}
