// The component object the host creates: clsOutputDriver behind its dual
// interface _clsOutputDriver. Early-bound callers use the vtable; late-bound
// callers go through IDispatch, which converts their arguments as the
// hosting runtime would and calls the same methods.
//
// Every method runs the core inside a guard: an error raised by the platform
// (PlatformError) becomes a failure HRESULT with error information carrying
// its text, so the host shows the plugin's own message.
//
// The object is never destroyed under its own code. A method holds a
// reference while it runs, so a host that releases the object from inside a
// call that reaches it (the helper's DMX-In call, a message box's loop) only
// ends it when the method returns. And while an event of the backend is on
// the stack (the receive handler that called the helper), an object that has
// lost its last reference waits until the event has unwound
// (deleteReleased).
#pragma once

#include "driver/clsOutputDriver.h"
#include "QuillonTypeLib.h"
#include "plugins/dll/LateBound.h"
#include "quillon/ReferenceCount.h"

#include <ocidl.h>

#include <memory>

namespace quillon::dll {

class OutputDriverObject final : public _clsOutputDriver, public ISupportErrorInfo, public IProvideClassInfo {
public:
    // Creates an object with one reference, or fails with the HRESULT.
    static HRESULT create(REFIID iid, void** object);

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* badArg) override;

    // _clsOutputDriver, in its order
    HRESULT STDMETHODCALLTYPE Disable(VARIANT_BOOL* Result) override;
    HRESULT STDMETHODCALLTYPE Enable(VARIANT_BOOL* Result) override;
    HRESULT STDMETHODCALLTYPE PluginName(BSTR* Result) override;
    HRESULT STDMETHODCALLTYPE SetChannel(LONG* Channel, LONG* Value, VARIANT_BOOL* Result) override;
    HRESULT STDMETHODCALLTYPE Configure(VARIANT_BOOL* Result) override;
    HRESULT STDMETHODCALLTYPE init(BSTR* CallingAppTitle, BSTR* MyFilename, IDispatch** VLMRPluginHelper,
                                   VARIANT_BOOL* Result) override;
    HRESULT STDMETHODCALLTYPE Term(VARIANT_BOOL* Result) override;

    // ISupportErrorInfo
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override;

    // IProvideClassInfo
    HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) override;

    // Destroys the objects whose last reference went while an event of the
    // backend was on the stack. Called once no event is.
    static void deleteReleased();

private:
    // Holds a reference for as long as one method runs.
    class Hold;

    OutputDriverObject(ITypeInfo* interfaceInfo, ITypeInfo* classInfo);
    HRESULT invokeMethod(DISPID id, const LateBoundArguments& arguments, VARIANT* result);
    ~OutputDriverObject();

    ReferenceCount<LONG, CountThreads::Any> references_;
    OutputDriverObject* nextReleased_ = nullptr;  // in the list deleteReleased() empties
    ITypeInfo* interfaceInfo_;                    // the vtable side of the dual interface
    ITypeInfo* classInfo_;
    std::unique_ptr<clsOutputDriver> driver_;
};

}  // namespace quillon::dll
