/* vesk-loader-report: a dynamically linked program that says, from inside
 * the sandbox, which loader and C library it runs on. For every object the
 * loader mapped into it (the main program aside) it prints
 *   "object NAME: DEV:INODE"
 * with the device and inode of the file at that name, so a test can compare
 * them with the files of a runtime bundle on the host. */
#define _GNU_SOURCE
#include <link.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

static int report(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  if (info->dlpi_name == NULL || info->dlpi_name[0] != '/') return 0;
  struct stat st;
  if (stat(info->dlpi_name, &st) != 0) {
    printf("object %s: unreadable\n", info->dlpi_name);
    return 0;
  }
  printf("object %s: %u:%lu\n", info->dlpi_name, (unsigned)st.st_dev, (unsigned long)st.st_ino);
  return 0;
}

int main(void) {
  dl_iterate_phdr(report, NULL);
  return fflush(stdout) == 0 ? 0 : 1;
}
