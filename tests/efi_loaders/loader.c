/*
 * The project's own EFI loaders for the roads no stock firmware takes. Each
 * carries bootimage inside it, has the firmware load it (LoadImage places
 * the sections and zero-fills the rest of SizeOfImage, as for any PE
 * image) and then enters it the way one kind of loader would:
 *
 *   ROAD_HANDOVER64  x64: handover_entry_64 (System V) with a page of ours
 *   ROAD_HANDOVER32  IA-32: handover_entry_32 (cdecl) with a page of ours
 *   ROAD_COMPAT32    IA-32: the IA-32 entry the compatibility table names,
 *                    with our load options handed on to the image
 *   ROAD_COMPAT32_LOW IA-32: the same entry of a copy placed below 16 MiB
 *                    by hand, which the image must refuse with an error
 *
 * The command line is the loader's own load options after the program
 * name (the shell's startup script passes them). Plain C, freestanding,
 * position-independent, for both widths.
 */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef __UINTPTR_TYPE__ uptr;

#ifdef __x86_64__
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

typedef uptr status_t;
#define ERROR_BIT ((uptr)1 << (sizeof(uptr) * 8 - 1))

struct guid {
    u32 a;
    u16 b, c;
    u8 d[8];
};
static const struct guid LOADED_IMAGE = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct table_header {
    u64 signature;
    u32 revision, header_size, crc32, reserved;
};

struct text_output {
    void* reset;
    status_t(EFIAPI* output_string)(struct text_output*, const u16*);
};

struct boot_services {
    struct table_header hdr;
    void* raise_tpl;
    void* restore_tpl;
    status_t(EFIAPI* allocate_pages)(u32 type, u32 memory_type, uptr pages, u64* address);
    void* free_pages;
    void* get_memory_map;
    status_t(EFIAPI* allocate_pool)(u32 type, uptr size, void** buffer);
    void* free_pool;
    void* create_event;
    void* set_timer;
    void* wait_for_event;
    void* signal_event;
    void* close_event;
    void* check_event;
    void* install_protocol_interface;
    void* reinstall_protocol_interface;
    void* uninstall_protocol_interface;
    status_t(EFIAPI* handle_protocol)(void* handle, const struct guid* protocol, void** interface);
    void* reserved;
    void* register_protocol_notify;
    void* locate_handle;
    void* locate_device_path;
    void* install_configuration_table;
    status_t(EFIAPI* load_image)(u8 boot_policy, void* parent, void* path, const void* buffer, uptr size,
                                 void** image);
};

struct system_table {
    struct table_header hdr;
    u16* vendor;
    u32 revision;
    void* con_in_handle;
    void* con_in;
    void* con_out_handle;
    struct text_output* con_out;
    void* std_err_handle;
    void* std_err;
    void* runtime_services;
    struct boot_services* boot_services;
};

struct loaded_image {
    u32 revision;
    void* parent;
    void* system_table;
    void* device;
    void* file_path;
    void* reserved;
    u32 options_size;
    void* options;
    u8* image_base;
};

extern const u8 embedded_image[], embedded_image_end[];

static struct system_table* st;

static void print(const char* text)
{
    u16 line[160];
    unsigned n = 0;
    for (; *text && n < 157; text++) {
        if (*text == '\n')
            line[n++] = '\r';
        line[n++] = (u8)*text;
    }
    line[n] = 0;
    st->con_out->output_string(st->con_out, line);
}

static void print_hex(const char* label, u64 value)
{
    char text[64];
    unsigned n = 0;
    while (*label)
        text[n++] = *label++;
    text[n++] = '0';
    text[n++] = 'x';
    for (int shift = 60; shift >= 0; shift -= 4)
        text[n++] = "0123456789abcdef"[(value >> shift) & 0xF];
    text[n++] = '\n';
    text[n] = 0;
    print(text);
}

static void outb(u16 port, u8 value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

/* QEMU's isa-debug-exit: the emulator ends with (value << 1) | 1. */
static void finish(int pass)
{
    print(pass ? "efi-loader: PASS\n" : "efi-loader: FAIL\n");
    outb(0xF4, pass ? 0x10 : 0x11);
    for (;;)
        __asm__ volatile("hlt");
}

static u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

/* Our options after the first word, as ASCII, in pages below 4 GiB. */
static char* command_line(void* self)
{
    struct loaded_image* li = 0;
    u64 address = 0xFFFFFFFF;
    if (st->boot_services->allocate_pages(1 /* max address */, 2 /* loader data */, 1, &address) & ERROR_BIT)
        finish(0);
    char* out = (char*)(uptr)address;
    unsigned n = 0;
    if (!(st->boot_services->handle_protocol(self, &LOADED_IMAGE, (void**)&li) & ERROR_BIT) && li->options) {
        const u16* in = li->options;
        unsigned units = li->options_size / 2, i = 0;
        while (i < units && in[i] && in[i] != ' ')
            i++;
        while (i < units && in[i] == ' ')
            i++;
        for (; i < units && in[i] && n < 4000; i++)
            out[n++] = in[i] < 0x80 ? (char)in[i] : '?';
    }
    out[n] = 0;
    return out;
}

#if defined(ROAD_HANDOVER64) || defined(ROAD_HANDOVER32)
/* A boot parameter page as a hand-over loader fills it: zero, the image's
   setup header copied in at its own offsets, the command line. */
static u8* handover_page(const u8* image, const char* cmdline)
{
    u64 address = 0xFFFFFFFF;
    if (st->boot_services->allocate_pages(1, 2, 1, &address) & ERROR_BIT)
        finish(0);
    u8* page = (u8*)(uptr)address;
    for (unsigned i = 0; i < 4096; i++)
        page[i] = 0;
    for (unsigned i = 0x1F1; i < 0x26C; i++)
        page[i] = image[i];
    page[0x210] = 0xFF; /* loader_id: an unregistered loader */
    u32 text = (u32)(uptr)cmdline;
    for (int i = 0; i < 4; i++)
        page[0x228 + i] = (u8)(text >> (8 * i));
    return page;
}
#endif

EFIAPI status_t loader_main(void* self, struct system_table* table)
{
    st = table;
    char* cmdline = command_line(self);
    uptr size = (uptr)(embedded_image_end - embedded_image);

#ifdef ROAD_COMPAT32_LOW
    /* By hand: the file in free pages below 16 MiB (file offsets are
       RVAs), the rest of SizeOfImage zero. */
    u32 image_size = le32(embedded_image + 0x90);
    u64 address = 0;
    for (u64 at = 0x100000; at + image_size <= 0x1000000; at += 0x100000) {
        address = at;
        if (!(st->boot_services->allocate_pages(2 /* at address */, 1, (image_size + 4095) / 4096, &address) &
              ERROR_BIT))
            break;
        address = 0;
    }
    if (!address) {
        print("efi-loader: no free pages below 16 MiB\n");
        finish(0);
    }
    u8* base = (u8*)(uptr)address;
    for (u32 i = 0; i < image_size; i++)
        base[i] = i < size ? embedded_image[i] : 0;
    void* child = self;
    status_t s;
#else
    void* child = 0;
    status_t s = st->boot_services->load_image(0, self, 0, embedded_image, size, &child);
    if (s & ERROR_BIT) {
        print_hex("efi-loader: LoadImage failed ", s);
        finish(0);
    }
    struct loaded_image* li = 0;
    if (st->boot_services->handle_protocol(child, &LOADED_IMAGE, (void**)&li) & ERROR_BIT)
        finish(0);
    u8* base = li->image_base;
#endif
    print_hex("efi-loader: image at ", (uptr)base);

#if defined(ROAD_COMPAT32) || defined(ROAD_COMPAT32_LOW)
    const u8* entry = base + 0x4000;
    while (entry[0] && !(entry[0] == 1 && entry[2] == 0x4C && entry[3] == 0x01))
        entry += entry[1] ? entry[1] : 8;
    if (!entry[0]) {
        print("efi-loader: no IA-32 entry in the compatibility table\n");
        finish(0);
    }
#ifdef ROAD_COMPAT32
    /* What the image is given as load options: the whole of ours. */
    struct loaded_image* own = 0;
    if (!(st->boot_services->handle_protocol(self, &LOADED_IMAGE, (void**)&own) & ERROR_BIT)) {
        li->options = own->options;
        li->options_size = own->options_size;
    }
#endif
    status_t (*start)(void*, struct system_table*) = (status_t(*)(void*, struct system_table*))(base + le32(entry + 4));
    print("efi-loader: entering the compatibility entry\n");
    s = start(child, st);
    print_hex("efi-loader: the image returned ", s);
#ifdef ROAD_COMPAT32_LOW
    finish(s == 0x80000001);
#else
    finish(0);
#endif
#elif defined(ROAD_HANDOVER32)
    u8* page = handover_page(base, cmdline);
    void (*handover)(void*, struct system_table*, u8*) =
        (void (*)(void*, struct system_table*, u8*))(base + 0x5000 + le32(base + 0x264));
    print("efi-loader: entering handover_entry_32\n");
    handover(child, st, page);
    print("efi-loader: the image returned\n");
    finish(0);
#elif defined(ROAD_HANDOVER64)
    u8* page = handover_page(base, cmdline);
    typedef void __attribute__((sysv_abi)) handover_fn(void*, struct system_table*, u8*);
    handover_fn* handover = (handover_fn*)(base + 0x5000 + le32(base + 0x264) + 0x200);
    print("efi-loader: entering handover_entry_64\n");
    handover(child, st, page);
    print("efi-loader: the image returned\n");
    finish(0);
#endif
    (void)cmdline;
    return 0;
}
