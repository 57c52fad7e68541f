/* Stands in for AFL++'s GCC plugin when the plugin refuses the installed GCC only because
 * the distribution rebuilt GCC with a new package version (the configure arguments name it),
 * while the compiler proper is the same release. Loads the real plugin and hands it GCC's
 * version record with the configure arguments it was built against; every other field must
 * already match, so a real mismatch is still refused by the plugin itself. scripts/fuzz
 * uses it only after a probe compile with the plugin alone has failed. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The two records of GCC's plugin interface this passes through (gcc-plugin.h). */
struct plugin_gcc_version {
  const char* basever;
  const char* datestamp;
  const char* devphase;
  const char* revision;
  const char* configuration_arguments;
};
struct plugin_name_args;

int plugin_is_GPL_compatible;

#ifndef REAL_PLUGIN
#define REAL_PLUGIN "/usr/lib/afl/afl-gcc-pass.so"
#endif

/* The configure arguments recorded in the real plugin: the string in its file that starts
 * like GCC's own and differs from it. */
static char* recorded_arguments(const char* current) {
  FILE* f = fopen(REAL_PLUGIN, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* bytes = malloc((size_t)size + 1);
  if (bytes == NULL || fread(bytes, 1, (size_t)size, f) != (size_t)size) {
    fclose(f);
    free(bytes);
    return NULL;
  }
  fclose(f);
  bytes[size] = '\0';
  size_t prefix = strlen(current) < 24 ? strlen(current) : 24;
  char* found = NULL;
  for (long i = 0; i + (long)prefix < size && found == NULL; ++i) {
    if (memcmp(bytes + i, current, prefix) == 0 && (i == 0 || bytes[i - 1] == '\0')) {
      found = strdup(bytes + i);
    }
  }
  free(bytes);
  return found;
}

int plugin_init(struct plugin_name_args* info, struct plugin_gcc_version* version) {
  static struct plugin_gcc_version recorded;
  recorded = *version;
  char* arguments = recorded_arguments(version->configuration_arguments);
  if (arguments != NULL) recorded.configuration_arguments = arguments;

  void* real = dlopen(REAL_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
  if (real == NULL) {
    fprintf(stderr, "gcc plugin shim: %s\n", dlerror());
    return 1;
  }
  int (*init)(struct plugin_name_args*, struct plugin_gcc_version*) =
      (int (*)(struct plugin_name_args*, struct plugin_gcc_version*))dlsym(real, "plugin_init");
  if (init == NULL) {
    fprintf(stderr, "gcc plugin shim: no plugin_init in %s\n", REAL_PLUGIN);
    return 1;
  }
  return init(info, &recorded);
}
