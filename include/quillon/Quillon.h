/*
 * The binary interface between a host and the Quillon plugin file.
 *
 * Plain C, no C++ type and no exception crosses it, so any compiler (and any
 * language with a C foreign-function interface) can host the plugin.
 *
 * The model
 * ---------
 * Objects are reference counted and reached through a pointer to a struct
 * whose first member points to a table of C function pointers (the vtable).
 * Every table starts with QueryInterface, AddRef and Release; an object hands
 * out another of its interfaces through QueryInterface (with a reference the
 * caller releases).
 *
 * The plugin file exports five functions with C linkage:
 *
 *   DllGetClassObject    a class factory for QUILLON_CLSID_clsOutputDriver
 *   DllCanUnloadNow      QUILLON_OK when no object, text and lock is alive,
 *                        so the host may unload the file; QUILLON_S_FALSE
 *                        otherwise
 *   DllRegisterServer    writes the ProgID "Quillon.clsOutputDriver" into the
 *                        per-user component registry (see below)
 *   DllUnregisterServer  removes exactly that entry
 *   QuillonVersion       the plugin's version, "MAJOR.MINOR.PATCH" (a static
 *                        text: the host does not release it)
 *
 * A host: loads the file, calls DllGetClassObject for IID_IClassFactory,
 * CreateInstance for IID__clsOutputDriver, releases the factory, calls the
 * driver's methods, releases the driver, and unloads the file once
 * DllCanUnloadNow says QUILLON_OK.
 *
 * Calls
 * -----
 * Every method returns a QuillonResult: QUILLON_OK on success, a negative
 * code on failure. _clsOutputDriver's methods take every argument by pointer,
 * return their own result through an out pointer, and take a last argument
 * `errorText`: on failure the plugin fills it (when not NULL) with a readable
 * text the host can show, which the host frees with quillon_text_release.
 * A text made by the plugin must be released before the file is unloaded.
 *
 * Threads: the Qt plugin runs on the thread of the host's QApplication (the
 * host creates it before the first object). Every call, and the host's event
 * loop that delivers the plugin's serial events and timers, run on that
 * thread. Nothing is locked.
 *
 * Registry (Linux): a folder of small text files,
 *   ${XDG_DATA_HOME:-$HOME/.local/share}/quillon/registry/<ProgID>
 * each holding lines "key=value": progid, clsid (QUILLON_GUID_FORMAT),
 * library (absolute path of the plugin file) and threading ("apartment").
 */
#ifndef QUILLON_QUILLON_H
#define QUILLON_QUILLON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define QUILLON_EXPORT __declspec(dllexport)
#else
#define QUILLON_EXPORT __attribute__((visibility("default")))
#endif

/* ------------------------------------------------------------------------ */
/* Results */

typedef int32_t QuillonResult;

#define QUILLON_OK                  0
#define QUILLON_S_FALSE             1 /* success, but "no" (DllCanUnloadNow) */
#define QUILLON_E_FAIL              (-1)
#define QUILLON_E_NOINTERFACE       (-2)
#define QUILLON_E_POINTER           (-3)
#define QUILLON_E_OUTOFMEMORY       (-4)
#define QUILLON_E_CLASSNOTAVAILABLE (-5)
#define QUILLON_E_NOAGGREGATION     (-6)
#define QUILLON_E_UNKNOWNNAME       (-7) /* the helper has no method of that name */
#define QUILLON_E_NOAPPLICATION     (-8) /* no QApplication on this thread yet */
#define QUILLON_E_REGISTRY          (-9) /* the registry entry cannot be written */
/* A failure that the plugin's platform raised, by kind. */
#define QUILLON_E_OBJECTNOTSET (-10) /* a call that needs init first */
#define QUILLON_E_TYPEMISMATCH (-11) /* a stored setting that does not convert */
#define QUILLON_E_SETTINGS     (-12) /* the settings store cannot be read or written */
#define QUILLON_E_DEVICE       (-13) /* the serial device refused an operation */

typedef int32_t QuillonBool; /* QUILLON_TRUE or QUILLON_FALSE */
#define QUILLON_TRUE  1
#define QUILLON_FALSE 0

/* ------------------------------------------------------------------------ */
/* Texts: UTF-8, NUL-terminated, with their length in bytes. A text made by
 * one side for the other carries the function that frees it; a text the
 * caller only lends has release == NULL. */

typedef struct QuillonText {
    char* data;
    size_t length;
    void (*release)(struct QuillonText* text);
} QuillonText;

/* Frees a text the other side made and empties it; safe on an empty text. */
static inline void quillon_text_release(QuillonText* text)
{
    if (text != NULL && text->release != NULL) {
        text->release(text);
    }
    if (text != NULL) {
        text->data = NULL;
        text->length = 0;
        text->release = NULL;
    }
}

/* A text the caller lends for the length of one call. */
static inline QuillonText quillon_text_borrow(const char* data, size_t length)
{
    QuillonText text;
    text.data = (char*)data;
    text.length = length;
    text.release = NULL;
    return text;
}

/* ------------------------------------------------------------------------ */
/* Identifiers */

typedef struct QuillonGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} QuillonGuid;

/* printf format and arguments of a QuillonGuid, e.g.
 * {5c0f3f1e-8a1d-4b8e-9c39-2f6d1a7e4b10} */
#define QUILLON_GUID_FORMAT "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}"

#define QUILLON_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                           \
    static const QuillonGuid name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

/* The class clsOutputDriver of type library Quillon. */
QUILLON_DEFINE_GUID(QUILLON_CLSID_clsOutputDriver, 0x5c0f3f1e, 0x8a1d, 0x4b8e, 0x9c, 0x39, 0x2f, 0x6d, 0x1a, 0x7e, 0x4b,
                    0x10);
QUILLON_DEFINE_GUID(QUILLON_IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
QUILLON_DEFINE_GUID(QUILLON_IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x46);
QUILLON_DEFINE_GUID(QUILLON_IID__clsOutputDriver, 0x7b2e9d44, 0x3c1a, 0x4f62, 0xa8, 0x0e, 0x51, 0x93, 0xd2, 0x6c, 0x0f,
                    0x8a);
QUILLON_DEFINE_GUID(QUILLON_IID_IHostHelper, 0x2d8a6c31, 0x9e47, 0x4b15, 0xb3, 0x62, 0x7a, 0x0c, 0xe5, 0x19, 0x84,
                    0xd6);

#define QUILLON_PROGID "Quillon.clsOutputDriver"

static inline int quillon_guid_equal(const QuillonGuid* a, const QuillonGuid* b)
{
    size_t i;
    if (a->data1 != b->data1 || a->data2 != b->data2 || a->data3 != b->data3) {
        return 0;
    }
    for (i = 0; i < 8; ++i) {
        if (a->data4[i] != b->data4[i]) {
            return 0;
        }
    }
    return 1;
}

/* ------------------------------------------------------------------------ */
/* IUnknown: the head of every vtable */

typedef struct QuillonUnknown QuillonUnknown;
typedef struct QuillonUnknownVtbl {
    QuillonResult (*QueryInterface)(QuillonUnknown* self, const QuillonGuid* iid, void** object);
    uint32_t (*AddRef)(QuillonUnknown* self);
    uint32_t (*Release)(QuillonUnknown* self);
} QuillonUnknownVtbl;
struct QuillonUnknown {
    const QuillonUnknownVtbl* vtbl;
};

/* ------------------------------------------------------------------------ */
/* IClassFactory */

typedef struct QuillonClassFactory QuillonClassFactory;
typedef struct QuillonClassFactoryVtbl {
    QuillonResult (*QueryInterface)(QuillonClassFactory* self, const QuillonGuid* iid, void** object);
    uint32_t (*AddRef)(QuillonClassFactory* self);
    uint32_t (*Release)(QuillonClassFactory* self);
    /* outer must be NULL (no aggregation). */
    QuillonResult (*CreateInstance)(QuillonClassFactory* self, QuillonUnknown* outer, const QuillonGuid* iid,
                                    void** object);
    /* Keeps the plugin file loaded (lock true) or lets it go (false). */
    QuillonResult (*LockServer)(QuillonClassFactory* self, QuillonBool lock);
} QuillonClassFactoryVtbl;
struct QuillonClassFactory {
    const QuillonClassFactoryVtbl* vtbl;
};

/* ------------------------------------------------------------------------ */
/* The host's helper object, called by method name.
 *
 * The plugin calls one method: "VLMR_DMXIn_SetChannel" with two arguments,
 * the channel (QUILLON_ARG_I32, 1..512) and the value (QUILLON_ARG_U8), each
 * time a DMX-In value arrives. It relies on nothing the call returns. A
 * helper without a method of the given name returns QUILLON_E_UNKNOWNNAME. */

enum QuillonArgType { QUILLON_ARG_I32 = 1, QUILLON_ARG_U8 = 2 };

typedef struct QuillonArg {
    int32_t type; /* a QuillonArgType */
    union {
        int32_t i32;
        uint8_t u8;
    } value;
} QuillonArg;

typedef struct QuillonHostHelper QuillonHostHelper;
typedef struct QuillonHostHelperVtbl {
    QuillonResult (*QueryInterface)(QuillonHostHelper* self, const QuillonGuid* iid, void** object);
    uint32_t (*AddRef)(QuillonHostHelper* self);
    uint32_t (*Release)(QuillonHostHelper* self);
    QuillonResult (*Invoke)(QuillonHostHelper* self, const QuillonText* name, const QuillonArg* args,
                            uint32_t argCount);
} QuillonHostHelperVtbl;
struct QuillonHostHelper {
    const QuillonHostHelperVtbl* vtbl;
};

/* ------------------------------------------------------------------------ */
/* _clsOutputDriver, its methods in their order.
 *
 * Disable     -> result true
 * Enable      -> result true; false (and the "Velomar too old" box) before init
 * PluginName  -> result "Quillon - USB DMX Interface" (free it with
 *                quillon_text_release)
 * SetChannel  channel and value in/out: the value is clamped to 0..255 and
 *             written back -> result true
 * Configure   shows the configuration dialog modally -> result false
 * init        host title, plugin file name, the helper (the plugin keeps a
 *             reference until Term) -> result false
 * Term        saves the settings, releases the link -> result false
 *
 * Failures (QUILLON_E_OBJECTNOTSET for SetChannel or Disable before init,
 * QUILLON_E_TYPEMISMATCH for a stored setting that does not convert,
 * QUILLON_E_SETTINGS for a settings file that cannot be read or written) come
 * with an error text. */

typedef struct QuillonOutputDriver QuillonOutputDriver;
typedef struct QuillonOutputDriverVtbl {
    QuillonResult (*QueryInterface)(QuillonOutputDriver* self, const QuillonGuid* iid, void** object);
    uint32_t (*AddRef)(QuillonOutputDriver* self);
    uint32_t (*Release)(QuillonOutputDriver* self);

    QuillonResult (*Disable)(QuillonOutputDriver* self, QuillonBool* result, QuillonText* errorText);
    QuillonResult (*Enable)(QuillonOutputDriver* self, QuillonBool* result, QuillonText* errorText);
    QuillonResult (*PluginName)(QuillonOutputDriver* self, QuillonText* result, QuillonText* errorText);
    QuillonResult (*SetChannel)(QuillonOutputDriver* self, int32_t* Channel, int32_t* Value, QuillonBool* result,
                                QuillonText* errorText);
    QuillonResult (*Configure)(QuillonOutputDriver* self, QuillonBool* result, QuillonText* errorText);
    QuillonResult (*init)(QuillonOutputDriver* self, const QuillonText* CallingAppTitle, const QuillonText* MyFilename,
                          QuillonHostHelper** VLMRPluginHelper, QuillonBool* result, QuillonText* errorText);
    QuillonResult (*Term)(QuillonOutputDriver* self, QuillonBool* result, QuillonText* errorText);
} QuillonOutputDriverVtbl;
struct QuillonOutputDriver {
    const QuillonOutputDriverVtbl* vtbl;
};

/* ------------------------------------------------------------------------ */
/* The entry points */

QUILLON_EXPORT QuillonResult DllGetClassObject(const QuillonGuid* clsid, const QuillonGuid* iid, void** object);
QUILLON_EXPORT QuillonResult DllCanUnloadNow(void);
QUILLON_EXPORT QuillonResult DllRegisterServer(void);
QUILLON_EXPORT QuillonResult DllUnregisterServer(void);
QUILLON_EXPORT const char* QuillonVersion(void);

typedef QuillonResult (*QuillonDllGetClassObject)(const QuillonGuid*, const QuillonGuid*, void**);
typedef QuillonResult (*QuillonDllCanUnloadNow)(void);
typedef QuillonResult (*QuillonDllRegisterServer)(void);
typedef QuillonResult (*QuillonDllUnregisterServer)(void);
typedef const char* (*QuillonVersionFunction)(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_QUILLON_H */
