/* Text and memory routines. The C-library ones are lent to modules by the
 * host's C library; strscpy is the platform's. */
#pragma once

#include "olvek/types.h"

OLVEK_BEGIN_DECLS
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strncpy(char *dest, const char *src, size_t n);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int sscanf(const char *buf, const char *fmt, ...);
/* Copies at most count - 1 bytes and always terminates: the length
 * copied, or -E2BIG when src did not fit (or count is 0). */
long strscpy(char *dest, const char *src, size_t count);
OLVEK_END_DECLS
