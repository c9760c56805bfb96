// OutputDriverObject: the COM object around clsOutputDriver, its IDispatch
// and its error information.
#include "plugins/dll/OutputDriverObject.h"

#include "platform/EventDepth.h"
#include "platform/PlatformError.h"
#include "plugins/dll/Component.h"
#include "plugins/dll/DispatchHelper.h"
#include "plugins/dll/LateBound.h"
#include "backends/win32/Text.h"

#include <oleauto.h>

#include <memory>
#include <new>

namespace quillon::dll {

using win32::narrow;
using win32::widen;
namespace {

// Wraps a clsOutputDriver core object for COM callers, both early-bound ones on the vtable and
// late-bound ones through Invoke. Invoke checks the call, converts the arguments and lands on the
// same vtable methods, which take a Hold and run the core inside guarded. What the core throws
// becomes an HRESULT plus the thread's error information, and Invoke moves that into the caller's
// EXCEPINFO. An object that loses its last reference during a backend event goes on the list
// released, and deleteReleased destroys it after the event has unwound.
constexpr const wchar_t* ErrorSource = L"Quillon.clsOutputDriver";

// The numbers the host's runtime uses for the same failures, so a host that
// tests for them by number still recognises them.
HRESULT resultFor(PlatformError::Kind kind)
{
    // For example, ObjectNotSet gives 0x800A005B: the failure bit, the control facility 0x00A and
    // 91 (0x5B) in the low 16 bits.
    const auto control = [](unsigned code) { return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, code); };
    switch (kind) {
    case PlatformError::Kind::ObjectNotSet: return control(91);
    case PlatformError::Kind::TypeMismatch: return control(13);
    case PlatformError::Kind::Settings: return control(5);
    case PlatformError::Kind::Device: return control(68);
    case PlatformError::Kind::Other: break;
    }
    return E_FAIL;
}

HRESULT fail(HRESULT result, const std::string& text)
{
    // Error information is an extra: if one of these steps fails, the caller still gets result,
    // just without a text.
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&create))) {
        create->SetGUID(IID__clsOutputDriver);
        create->SetSource(const_cast<LPOLESTR>(ErrorSource));
        std::wstring description = widen(text);
        create->SetDescription(description.data());
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
            SetErrorInfo(0, info);
            info->Release();
        }
        create->Release();
    }
    return result;
}

// Runs one call of the core and turns what it raises into a result.
template <typename Call>
HRESULT guarded(Call&& call)
{
    // No exception may cross a COM method's boundary, so the last handler takes whatever is left.
    // The bad_alloc handler has to stand before the one for std::exception, its base class, or
    // running out of memory would be reported as E_FAIL.
    try {
        call();
        // Clears what an earlier failure left on this thread, so a caller that asks after a
        // success doesn't find an old message.
        SetErrorInfo(0, nullptr);
        return S_OK;
    } catch (const PlatformError& error) {
        return fail(resultFor(error.kind()), error.what());
    } catch (const std::bad_alloc&) {
        return fail(E_OUTOFMEMORY, "Out of memory");
    } catch (const std::exception& error) {
        return fail(E_FAIL, error.what());
    } catch (...) {
        return fail(E_UNEXPECTED, "Unexpected failure in the plugin");
    }
}

// VARIANT_TRUE is -1, not 1, so a plain cast from bool would fail a caller's comparison with True.
VARIANT_BOOL toVariant(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

// Objects whose last reference went during an event, newest first.
OutputDriverObject* released = nullptr;

}  // namespace

// Suppose the host holds the one reference: Hold makes the count 2, a release from inside the call
// brings it to 1, and the destructor here takes it to 0 after the core has returned. Methods
// therefore declare it before they call guarded.
class OutputDriverObject::Hold {
public:
    explicit Hold(OutputDriverObject& object) : object_(object) { object_.AddRef(); }
    ~Hold() { object_.Release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    OutputDriverObject& object_;
};

void OutputDriverObject::deleteReleased()
{
    // An object's end may run an event of its own (a message box) that
    // releases another one: take the list as it stands each time.
    while (released != nullptr) {
        // The object is unlinked before it is deleted, because its link dies with it and its
        // destructor may push another object onto the front of the list.
        OutputDriverObject* object = released;
        released = object->nextReleased_;
        delete object;
    }
}

HRESULT OutputDriverObject::create(REFIID iid, void** object)
{
    *object = nullptr;
    ITypeLib* library = nullptr;
    HRESULT hr = loadTypeLibrary(&library);
    if (FAILED(hr)) {
        return hr;
    }
    ITypeInfo* dispatchInfo = nullptr;
    ITypeInfo* interfaceInfo = nullptr;
    ITypeInfo* classInfo = nullptr;
    hr = library->GetTypeInfoOfGuid(IID__clsOutputDriver, &dispatchInfo);
    if (SUCCEEDED(hr)) {
        // A dual interface has two faces; Invoke needs the vtable one.
        HREFTYPE vtable = 0;
        hr = dispatchInfo->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtable);
        if (SUCCEEDED(hr)) {
            hr = dispatchInfo->GetRefTypeInfo(vtable, &interfaceInfo);
        }
        dispatchInfo->Release();
    }
    if (SUCCEEDED(hr)) {
        hr = library->GetTypeInfoOfGuid(CLSID_clsOutputDriver, &classInfo);
    }
    library->Release();
    if (FAILED(hr)) {
        if (interfaceInfo != nullptr) {
            interfaceInfo->Release();
        }
        return hr;
    }

    OutputDriverObject* driver = nullptr;
    try {
        driver = new OutputDriverObject(interfaceInfo, classInfo);
    } catch (const std::bad_alloc&) {
        // A constructor that throws runs no destructor, so the two type infos still belong to this
        // function. Once construction succeeds, the object owns them.
        interfaceInfo->Release();
        classInfo->Release();
        return E_OUTOFMEMORY;
    }
    // QueryInterface adds the caller's reference and Release drops the one from construction. With
    // an iid the object doesn't support, that Release is the last and destroys it.
    hr = driver->QueryInterface(iid, object);
    driver->Release();
    return hr;
}

OutputDriverObject::OutputDriverObject(ITypeInfo* interfaceInfo, ITypeInfo* classInfo)
    : interfaceInfo_(interfaceInfo),
      classInfo_(classInfo)
{
    objectCreated();
    try {
        driver_ = std::make_unique<clsOutputDriver>();
    } catch (...) {
        // The destructor doesn't run for a half-built object, so the count taken above is given
        // back here.
        objectDestroyed();
        throw;
    }
}

OutputDriverObject::~OutputDriverObject()
{
    interfaceInfo_->Release();
    classInfo_->Release();
    // The core object goes first, then the shared state if it was the last.
    driver_.reset();
    objectDestroyed();
}

// ---------------------------------------------------------------------------
// IUnknown

HRESULT OutputDriverObject::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr) {
        return E_POINTER;
    }
    // These three ids yield the same pointer, as COM identity requires for IUnknown. The casts
    // matter: each base has its own vtable pointer at its own offset, and a void pointer can't be
    // adjusted afterwards.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID__clsOutputDriver) {
        *object = static_cast<_clsOutputDriver*>(this);
    } else if (iid == IID_ISupportErrorInfo) {
        *object = static_cast<ISupportErrorInfo*>(this);
    } else if (iid == IID_IProvideClassInfo) {
        *object = static_cast<IProvideClassInfo*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG OutputDriverObject::AddRef() { return static_cast<ULONG>(references_.add()); }

ULONG OutputDriverObject::Release()
{
    return static_cast<ULONG>(references_.release([this] {
        // With an event on the stack, its frames may still use this object, so it goes to the
        // front of the list with its memory intact and deleteReleased destroys it later.
        if (eventDepth() > 0) {
            nextReleased_ = released;
            released = this;
        } else {
            delete this;
        }
    }));
}

// ---------------------------------------------------------------------------
// IDispatch

HRESULT OutputDriverObject::GetTypeInfoCount(UINT* count)
{
    if (count == nullptr) {
        return E_POINTER;
    }
    *count = 1;
    return S_OK;
}

HRESULT OutputDriverObject::GetTypeInfo(UINT index, LCID, ITypeInfo** info)
{
    if (info == nullptr) {
        return E_POINTER;
    }
    *info = nullptr;
    if (index != 0) {
        return DISP_E_BADINDEX;
    }
    interfaceInfo_->AddRef();
    *info = interfaceInfo_;
    return S_OK;
}

HRESULT OutputDriverObject::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* ids)
{
    if (iid != IID_NULL) {
        return DISP_E_UNKNOWNINTERFACE;
    }
    return DispGetIDsOfNames(interfaceInfo_, names, count, ids);
}

namespace {

// The late-bound face of each method: its dispatch id (the type library's),
// its name and how many arguments it declares.
struct LateBoundMethod {
    DISPID id;
    const char* name;
    UINT arguments;
};

// Ids here must agree with the type library and with the cases of invokeMethod. Invoke compares
// the argument count with this table before any conversion, so the positions invokeMethod asks for
// exist: SetChannel with 2 has positions 0 and 1.
constexpr LateBoundMethod LateBoundMethods[] = {
    {0x60030000, "Disable", 0},    {0x60030001, "Enable", 0},    {0x60030002, "PluginName", 0},
    {0x60030003, "SetChannel", 2}, {0x60030004, "Configure", 0}, {0x60030005, "init", 3},
    {0x60030006, "Term", 0},
};

const LateBoundMethod* findMethod(DISPID id)
{
    for (const LateBoundMethod& method : LateBoundMethods) {
        if (method.id == id) {
            return &method;
        }
    }
    return nullptr;
}

void setBool(VARIANT* result, VARIANT_BOOL value)
{
    if (result != nullptr) {
        V_VT(result) = VT_BOOL;
        V_BOOL(result) = value;
    }
}

// A failed method's error information as the exception a late-bound caller sees.
HRESULT raise(EXCEPINFO* exception, HRESULT code, BSTR source, BSTR description)
{
    // Both strings belong to this function from here on: with no EXCEPINFO to carry them they are
    // freed, otherwise the caller of Invoke frees them.
    if (exception == nullptr) {
        SysFreeString(source);
        SysFreeString(description);
        return DISP_E_EXCEPTION;
    }
    *exception = EXCEPINFO{};
    exception->scode = code;
    exception->bstrSource = source;
    exception->bstrDescription = description;
    return DISP_E_EXCEPTION;
}

// Picks up what fail stored for this thread. GetErrorInfo hands the object over and clears the
// thread's slot, so it can be read once; with nothing stored, both strings stay null and the
// exception carries just the code.
HRESULT raiseFromErrorInfo(EXCEPINFO* exception, HRESULT code)
{
    BSTR source = nullptr;
    BSTR description = nullptr;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
        info->GetSource(&source);
        info->GetDescription(&description);
        info->Release();
    }
    return raise(exception, code, source, description);
}

}  // namespace

// Late-bound calls take their arguments in whatever form the caller has
// (LateBoundArguments) and land on the same methods early-bound callers use.
HRESULT OutputDriverObject::Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* exception, UINT* badArg)
{
    if (iid != IID_NULL) {
        return DISP_E_UNKNOWNINTERFACE;
    }
    const LateBoundMethod* method = findMethod(id);
    if (method == nullptr || (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) == 0) {
        return DISP_E_MEMBERNOTFOUND;
    }
    // Used when the caller passes no params. It must outlive arguments, which keeps a reference to
    // it.
    DISPPARAMS none{};
    const DISPPARAMS& given = params != nullptr ? *params : none;
    if (given.cNamedArgs != 0) {
        return DISP_E_NONAMEDARGS;
    }
    if (given.cArgs != method->arguments) {
        return DISP_E_BADPARAMCOUNT;
    }
    if (result != nullptr) {
        VariantInit(result);
    }
    const LateBoundArguments arguments(given, lcid, method->name);
    HRESULT hr = S_OK;
    try {
        hr = invokeMethod(id, arguments, result);
    } catch (const ArgumentError& error) {
        // DISPPARAMS runs backwards: for init's three arguments, position 0 is index 2.
        if (badArg != nullptr) {
            *badArg = error.index;
        }
        return raise(exception, error.code, SysAllocString(L"Quillon.clsOutputDriver"),
                     SysAllocString(widen(error.text).c_str()));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return FAILED(hr) ? raiseFromErrorInfo(exception, hr) : hr;
}

HRESULT OutputDriverObject::invokeMethod(DISPID id, const LateBoundArguments& arguments, VARIANT* result)
{
    VARIANT_BOOL answer = VARIANT_FALSE;
    HRESULT hr = S_OK;
    switch (id) {
    case 0x60030000: hr = Disable(&answer); break;
    case 0x60030001: hr = Enable(&answer); break;
    case 0x60030002: {
        BSTR name = nullptr;
        hr = PluginName(&name);
        // The string passes to the result, whose owner frees it; with no result to hold it, it is
        // freed here. SysFreeString accepts null, so the failed case needs no test.
        if (result != nullptr && SUCCEEDED(hr)) {
            V_VT(result) = VT_BSTR;
            V_BSTR(result) = name;
        } else {
            SysFreeString(name);
        }
        return hr;
    }
    case 0x60030003: {
        // Both conversions come before the call, so an argument that can't be converted throws
        // while the channel is still untouched.
        LONG channel = arguments.toLong(0);
        LONG value = arguments.toLong(1);
        hr = SetChannel(&channel, &value, &answer);
        // Runs even when hr is a failure, just as SetChannel itself hands its values back to
        // early-bound callers.
        arguments.writeBack(0, channel);
        arguments.writeBack(1, value);
        break;
    }
    case 0x60030004: hr = Configure(&answer); break;
    case 0x60030005: {
        BSTR title = arguments.toText(0);
        // Null until converted, so the handler can free both strings whichever conversion threw.
        // helper is converted last, so it needs no release there.
        BSTR file = nullptr;
        IDispatch* helper = nullptr;
        try {
            file = arguments.toText(1);
            helper = arguments.toObject(2);
        } catch (...) {
            SysFreeString(title);
            SysFreeString(file);
            throw;
        }
        hr = init(&title, &file, &helper, &answer);
        SysFreeString(title);
        SysFreeString(file);
        // toObject added this reference for the call; whatever keeps the helper beyond init must
        // hold its own.
        if (helper != nullptr) {
            helper->Release();
        }
        break;
    }
    case 0x60030006: hr = Term(&answer); break;
    default: return DISP_E_MEMBERNOTFOUND;
    }
    if (SUCCEEDED(hr)) {
        setBool(result, answer);
    }
    return hr;
}

// ---------------------------------------------------------------------------
// _clsOutputDriver

HRESULT OutputDriverObject::Disable(VARIANT_BOOL* Result)
{
    if (Result == nullptr) {
        return E_POINTER;
    }
    const Hold hold(*this);
    return guarded([&] { *Result = toVariant(driver_->Disable()); });
}

HRESULT OutputDriverObject::Enable(VARIANT_BOOL* Result)
{
    if (Result == nullptr) {
        return E_POINTER;
    }
    const Hold hold(*this);
    return guarded([&] { *Result = toVariant(driver_->Enable()); });
}

HRESULT OutputDriverObject::PluginName(BSTR* Result)
{
    if (Result == nullptr) {
        return E_POINTER;
    }
    *Result = nullptr;
    const Hold hold(*this);
    return guarded([&] {
        *Result = SysAllocString(widen(driver_->PluginName()).c_str());
        // SysAllocString reports failure with null; thrown as bad_alloc, it becomes E_OUTOFMEMORY
        // in guarded.
        if (*Result == nullptr) {
            throw std::bad_alloc();
        }
    });
}

HRESULT OutputDriverObject::SetChannel(LONG* Channel, LONG* Value, VARIANT_BOOL* Result)
{
    if (Channel == nullptr || Value == nullptr || Result == nullptr) {
        return E_POINTER;
    }
    std::int32_t channel = *Channel;
    std::int32_t value = *Value;
    const Hold hold(*this);
    const HRESULT hr = guarded([&] { *Result = toVariant(driver_->SetChannel(channel, value)); });
    // By reference: the clamped value reaches the caller even if the call failed after clamping.
    *Channel = channel;
    *Value = value;
    return hr;
}

HRESULT OutputDriverObject::Configure(VARIANT_BOOL* Result)
{
    if (Result == nullptr) {
        return E_POINTER;
    }
    const Hold hold(*this);
    return guarded([&] { *Result = toVariant(driver_->Configure()); });
}

HRESULT OutputDriverObject::init(BSTR* CallingAppTitle, BSTR* MyFilename, IDispatch** VLMRPluginHelper,
                                 VARIANT_BOOL* Result)
{
    if (CallingAppTitle == nullptr || MyFilename == nullptr || VLMRPluginHelper == nullptr || Result == nullptr) {
        return E_POINTER;
    }
    const Hold hold(*this);
    return guarded([&] {
        // A caller passing Nothing leaves helper empty, and the core receives a null pointer. The
        // allocations and text conversions sit inside guarded, so their exceptions become results
        // too.
        std::shared_ptr<HostHelper> helper;
        if (*VLMRPluginHelper != nullptr) {
            helper = std::make_shared<DispatchHelper>(*VLMRPluginHelper);
        }
        *Result = toVariant(driver_->init(narrow(*CallingAppTitle), narrow(*MyFilename), std::move(helper)));
    });
}

HRESULT OutputDriverObject::Term(VARIANT_BOOL* Result)
{
    if (Result == nullptr) {
        return E_POINTER;
    }
    const Hold hold(*this);
    return guarded([&] { *Result = toVariant(driver_->Term()); });
}

// ---------------------------------------------------------------------------
// ISupportErrorInfo, IProvideClassInfo

HRESULT OutputDriverObject::InterfaceSupportsErrorInfo(REFIID iid)
{
    // Clients ask this before they rely on the thread's error information. IID_IDispatch gets
    // S_FALSE; late-bound callers receive the text through EXCEPINFO instead.
    return iid == IID__clsOutputDriver ? S_OK : S_FALSE;
}

HRESULT OutputDriverObject::GetClassInfo(ITypeInfo** info)
{
    if (info == nullptr) {
        return E_POINTER;
    }
    classInfo_->AddRef();
    *info = classInfo_;
    return S_OK;
}

}  // namespace quillon::dll
