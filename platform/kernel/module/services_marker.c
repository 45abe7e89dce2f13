/* Marks a shared library as a provider of platform services: the loader
 * accepts an import that binds to a library defining this symbol. */
__attribute__((visibility("default"))) const char __kernel_services = 1;
