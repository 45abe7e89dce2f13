/* Error numbers; functions return them negated. */
#pragma once

#define ENOENT 2
#define EIO 5
#define E2BIG 7
#define ENOMEM 12
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define ENFILE 23
#define ENOSPC 28
#define ERANGE 34
#define EOVERFLOW 75
#define EOPNOTSUPP 95
#define ENETDOWN 100
#define EADDRNOTAVAIL 99
/* IS_ERR_VALUE takes its range from this: an error number above 4095 would pass as a valid
   pointer. */
#define MAX_ERRNO 4095
