// The network configuration objects (netcfgx) over the machine's component store: the INetCfg
// root with its write lock, component objects, and class objects with their class setup. Each
// child object holds a reference on its root, as the system's objects do.
#include "platform/win32/sim/netcfg.h"

#include <cstring>

#include "platform/win32/handles.h"
#include "platform/win32/sim/com.h"
#include "platform/win32/sim/system.h"

namespace sim::win32 {

namespace {

// Simulates the INetCfg objects for finding and removing network components, with
// NetworkConfiguration as the shared store. CreateNetCfg makes a Root, which hands out component
// and class objects that keep it alive. A removal takes the write lock first, then calls
// Initialize, then DeInstall on a class object, which marks the id as pending in the Root; Apply
// erases the marked components from the store. The lock can be released once Uninitialize has run.
// Methods that go through the store's Call leave a record there and can be made to fail by name.
// Ids compare without regard to ASCII case.
bool SameId(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = (char16_t)(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = (char16_t)(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

// A UTF-16 text in task memory, as the objects hand out descriptions and names.
LPWSTR TaskString(const std::u16string& text) {
  // The extra unit holds the terminator. The memory passes to the caller, who frees it with
  // CoTaskMemFree.
  auto* out = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
  out[text.size()] = u'\0';
  return reinterpret_cast<LPWSTR>(out);
}

// When the allocation fails, the caller's pointer is null and the result is E_OUTOFMEMORY.
HRESULT OutString(const std::u16string& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = TaskString(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The reference count and life accounting every object shares.
class Counted {
 public:
  // The COM runtime is remembered here, so the destruction is reported to the same runtime as the
  // creation even if the current one has changed.
  explicit Counted(NetworkConfiguration& store) : store_(store), com_(CurrentCom()) {
    if (com_) com_->ObjectCreated();
  }
  // Must be virtual, because ReleaseImpl deletes the object through this base class.
  virtual ~Counted() {
    if (com_) com_->ObjectDestroyed();
  }
  ULONG AddRefImpl() { return ++refs_; }
  ULONG ReleaseImpl() {
    // The count is copied first, since refs_ no longer exists after the delete.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  NetworkConfiguration& store() { return store_; }

 private:
  NetworkConfiguration& store_;
  ComRuntime* com_;
  // Starts at 1: the creator owns the first reference and must release it or pass it on.
  ULONG refs_ = 1;
};

// QueryInterface of an object with a main interface and a second one, whose query a test can
// make fail by the call's name.
template <class Main, class Second, class Object>
HRESULT QueryPair(Object* self, REFIID riid, void** ppv, REFIID main_iid, REFIID second_iid,
                  const char* second_call) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualIID(riid, second_iid)) {
    // Only the query for the second interface is recorded and can be made to fail. On failure the
    // out pointer is already null and no reference is added.
    if (auto failure = self->store().Call(second_call)) return *failure;
    *ppv = static_cast<Second*>(self);
  } else if (IsEqualIID(riid, main_iid) || IsEqualIID(riid, IID_IUnknown)) {
    *ppv = static_cast<Main*>(self);
  } else {
    return E_NOINTERFACE;
  }
  // Reached only on success, so the reference goes with the pointer just returned. IUnknown is
  // answered with the main interface, which gives an object one identity whichever interface is
  // asked.
  self->AddRefImpl();
  return S_OK;
}

// The root holds the per-client state, that is whether it is initialised and which removals are
// pending. The lock's owner is in the store, where other roots on the same machine see it.
class Root final : public INetCfg, public INetCfgLock, public Counted {
 public:
  explicit Root(NetworkConfiguration& store) : Counted(store) {}
  // A root that dies while holding the lock gives it up; otherwise the store would keep a pointer
  // to a deleted object and refuse later clients.
  ~Root() override {
    if (store().lock_owner == this) {
      store().lock_owner = nullptr;
      store().lock_owner_description.reset();
    }
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryPair<INetCfg, INetCfgLock>(this, riid, ppv, IID_INetCfg, IID_INetCfgLock,
                                           "QueryInterface(INetCfgLock)");
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

  // ---- INetCfg
  HRESULT STDMETHODCALLTYPE Initialize(PVOID) override {
    // The configured failure comes before the state checks, so a forced failure leaves the object
    // as it was.
    if (auto failure = store().Call("Initialize")) return *failure;
    if (initialised_) return NETCFG_E_ALREADY_INITIALIZED;
    initialised_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Uninitialize() override {
    if (auto failure = store().Call("Uninitialize")) return *failure;
    if (!initialised_) return NETCFG_E_NOT_INITIALIZED;
    // Removals that were marked but not applied are forgotten; their components are still in the
    // store.
    pending_.clear();
    initialised_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Apply() override {
    if (auto failure = store().Call("Apply")) return *failure;
    if (!initialised_) return NETCFG_E_NOT_INITIALIZED;
    if (!HoldsLock()) return NETCFG_E_NO_WRITE_LOCK;
    bool reboot = false;
    // DeInstall only marked these ids; here the components really go. An id no longer in the store
    // is skipped.
    for (const std::u16string& id : pending_) {
      auto& all = store().components;
      for (auto it = all.begin(); it != all.end(); ++it) {
        if (!SameId(it->id, id)) continue;
        // One component that asks for it is enough to make the whole Apply report a reboot.
        reboot |= it->reboot_on_apply;
        // The id must be saved before the erase, which destroys the element. The erase also
        // invalidates the iterator, hence the break.
        store().removed.push_back(it->id);
        all.erase(it);
        break;
      }
    }
    pending_.clear();
    // NETCFG_S_REBOOT is a success code, so a caller testing with SUCCEEDED must compare for it to
    // notice the reboot.
    return reboot ? NETCFG_S_REBOOT : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Cancel() override {
    store().Call("Cancel");
    if (!initialised_) return NETCFG_E_NOT_INITIALIZED;
    // Drops the marked removals but, unlike Uninitialize, leaves the object initialised. The write
    // lock is not touched either.
    pending_.clear();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumComponents(const GUID*, IEnumNetCfgComponent** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  // Defined further down, because the body needs ComponentObject, which in turn needs the complete
  // Root.
  HRESULT STDMETHODCALLTYPE FindComponent(LPCWSTR id, INetCfgComponent** out) override;
  HRESULT STDMETHODCALLTYPE QueryNetCfgClass(const GUID* cls, REFIID riid, void** ppv) override;

  // ---- INetCfgLock
  HRESULT STDMETHODCALLTYPE AcquireWriteLock(DWORD timeout, LPCWSTR description,
                                             LPWSTR* holder) override {
    // Recorded before the checks, so the time-outs of failed and refused attempts show up as well.
    // Nothing here waits.
    store().lock_timeouts.push_back(timeout);
    if (holder) *holder = nullptr;
    if (auto failure = store().Call("AcquireWriteLock")) return *failure;
    // The lock has to be taken before Initialize; afterwards it can be neither acquired nor
    // released until Uninitialize.
    if (initialised_) return NETCFG_E_ALREADY_INITIALIZED;
    if (description == nullptr) return E_POINTER;
    // Acquiring again is not counted: one ReleaseWriteLock frees the lock however often the holder
    // asked. The first description stays.
    if (HoldsLock()) return S_OK;
    std::optional<std::u16string> other = store().LockHolder();
    if (other) {
      // Refused after waiting the whole time-out; another program may give up the lock then.
      if (store().elsewhere && store().elsewhere_refusals > 0 && --store().elsewhere_refusals == 0)
        store().ReleaseLockElsewhere();
      // The name was copied before the other program could give up the lock, so this attempt is
      // still refused under that name and only the next one can succeed.
      if (holder) *holder = TaskString(*other);
      return S_FALSE;
    }
    store().lock_owner = this;
    store().lock_owner_description = FromWide(description);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseWriteLock() override {
    if (auto failure = store().Call("ReleaseWriteLock")) return *failure;
    if (initialised_) return NETCFG_E_ALREADY_INITIALIZED;
    // A root that does not hold the lock changes nothing and still gets S_OK.
    if (HoldsLock()) {
      store().lock_owner = nullptr;
      store().lock_owner_description.reset();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsWriteLocked(LPWSTR* holder) override {
    if (holder == nullptr) return E_POINTER;
    *holder = nullptr;
    std::optional<std::u16string> who = store().LockHolder();
    // S_FALSE is the answer for a free lock and S_OK for a held one, so SUCCEEDED does not tell
    // them apart.
    if (!who) return S_FALSE;
    *holder = TaskString(*who);
    return S_OK;
  }

  bool initialised() const { return initialised_; }
  bool HoldsLock() { return store().lock_owner == this; }
  bool Pending(std::u16string_view id) const {
    for (const auto& p : pending_)
      if (SameId(p, id)) return true;
    return false;
  }
  void AddPending(std::u16string id) { pending_.push_back(std::move(id)); }

 private:
  bool initialised_ = false;
  // Ids marked by DeInstall and waiting for Apply. Their components remain in the store until
  // then, but FindIn and DeInstall treat them as gone.
  std::vector<std::u16string> pending_;
};

// A child object: holds its root for as long as it lives.
class Child : public Counted {
 public:
  explicit Child(Root* root) : Counted(root->store()), root_(root) { root_->AddRef(); }
  // This may delete the root. The base destructor that follows uses only its own com_ pointer, so
  // it does not need the root any more.
  ~Child() override { root_->Release(); }
  Root* root() { return root_; }

 private:
  Root* root_;
};

// Holds copies of the component's data, not a pointer into the store, so it still answers after
// Apply has erased the component.
class ComponentObject final : public INetCfgComponent, public Child {
 public:
  ComponentObject(Root* root, const NetComponent& c)
      : Child(root), id_(c.id), class_guid_(c.class_guid), display_name_(c.display_name) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_INetCfgComponent) && !IsEqualIID(riid, IID_IUnknown))
      return E_NOINTERFACE;
    *ppv = static_cast<INetCfgComponent*>(this);
    AddRefImpl();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

  HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* out) override { return OutString(display_name_, out); }
  HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetHelpText(LPWSTR* out) override { return OutString(u"", out); }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* out) override { return OutString(id_, out); }
  HRESULT STDMETHODCALLTYPE GetCharacteristics(LPDWORD out) override {
    if (out == nullptr) return E_POINTER;
    *out = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInstanceGuid(GUID* out) override {
    if (out == nullptr) return E_POINTER;
    *out = GUID{};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPnpDevNodeId(LPWSTR* out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;  // only adapters have a device node
  }
  HRESULT STDMETHODCALLTYPE GetClassGuid(GUID* out) override {
    // The call is recorded even when the out pointer is null, as the pointer check comes second.
    if (auto failure = store().Call("GetClassGuid")) return *failure;
    if (out == nullptr) return E_POINTER;
    *out = class_guid_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBindName(LPWSTR* out) override { return OutString(id_, out); }
  HRESULT STDMETHODCALLTYPE GetDeviceStatus(ULONG* out) override {
    if (out) *out = 0;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenParamKey(HKEY* out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RaisePropertyUi(HWND, DWORD, IUnknown*) override { return E_NOTIMPL; }

  const std::u16string& id() const { return id_; }
  const GUID& class_guid() const { return class_guid_; }

 private:
  std::u16string id_;
  GUID class_guid_;
  std::u16string display_name_;
};

// The search shared by the root and the class objects; a null cls accepts a component of any
// class.
HRESULT FindIn(Root* root, const GUID* cls, LPCWSTR id, INetCfgComponent** out) {
  if (out == nullptr || id == nullptr) return E_POINTER;
  *out = nullptr;
  if (!root->initialised()) return NETCFG_E_NOT_INITIALIZED;
  // Absent, already marked for removal and of another class all end in S_FALSE with a null result.
  // Callers must therefore compare with S_OK instead of using SUCCEEDED.
  NetComponent* c = root->store().Find(FromWide(id));
  if (c == nullptr || root->Pending(c->id) || (cls != nullptr && !IsEqualGUID(*cls, c->class_guid)))
    return S_FALSE;
  *out = new ComponentObject(root, *c);
  return S_OK;
}

class ClassObject final : public INetCfgClass, public INetCfgClassSetup, public Child {
 public:
  ClassObject(Root* root, const GUID& cls) : Child(root), class_guid_(cls) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryPair<INetCfgClass, INetCfgClassSetup>(this, riid, ppv, IID_INetCfgClass,
                                                      IID_INetCfgClassSetup,
                                                      "QueryInterface(INetCfgClassSetup)");
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

  HRESULT STDMETHODCALLTYPE FindComponent(LPCWSTR id, INetCfgComponent** out) override {
    return FindIn(root(), &class_guid_, id, out);
  }
  HRESULT STDMETHODCALLTYPE EnumComponents(IEnumNetCfgComponent** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SelectAndInstall(HWND, OBO_TOKEN*, INetCfgComponent** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Install(LPCWSTR, OBO_TOKEN*, DWORD, DWORD, LPCWSTR, LPCWSTR,
                                    INetCfgComponent** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeInstall(INetCfgComponent* component, OBO_TOKEN* obo,
                                      LPWSTR* refs) override {
    if (refs) *refs = nullptr;
    // Logged before the checks, so a rejected call is visible too; a missing token is logged as 0.
    store().deinstall_obo_types.push_back(obo ? (int)obo->Type : 0);
    if (auto failure = store().Call("DeInstall")) return *failure;
    if (component == nullptr || obo == nullptr) return E_POINTER;
    if (!root()->initialised()) return NETCFG_E_NOT_INITIALIZED;
    if (!root()->HoldsLock()) return NETCFG_E_NO_WRITE_LOCK;
    // The cast is not checked at run time: the component must be an object that FindIn created.
    auto* object = static_cast<ComponentObject*>(component);
    if (!IsEqualGUID(object->class_guid(), class_guid_)) return E_INVALIDARG;
    // Looked up anew by id, because the object is a copy and its component may have been removed
    // since.
    NetComponent* c = store().Find(object->id());
    if (c == nullptr || root()->Pending(c->id)) return E_INVALIDARG;  // already removed
    // A configured failure leaves the component unmarked. A success code other than S_OK is passed
    // on below after the marking.
    if (FAILED(c->deinstall_result)) return c->deinstall_result;
    root()->AddPending(c->id);
    return c->deinstall_result;
  }

 private:
  GUID class_guid_;
};

HRESULT Root::FindComponent(LPCWSTR id, INetCfgComponent** out) {
  if (auto failure = store().Call("FindComponent")) {
    if (out) *out = nullptr;
    return *failure;
  }
  return FindIn(this, nullptr, id, out);
}

HRESULT Root::QueryNetCfgClass(const GUID* cls, REFIID riid, void** ppv) {
  if (ppv == nullptr || cls == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (auto failure = store().Call("QueryNetCfgClass")) return *failure;
  if (!initialised_) return NETCFG_E_NOT_INITIALIZED;
  auto* object = new ClassObject(this, *cls);
  // The object starts with one reference and a successful query adds a second. Releasing the first
  // leaves the caller as sole owner, or deletes the object if the query failed.
  HRESULT hr = object->QueryInterface(riid, ppv);
  object->Release();
  return hr;
}

}  // namespace

NetworkConfiguration::NetworkConfiguration(Machine& machine) : machine_(machine) {}

// The result points into components, so it must not be kept across an Apply, which erases entries.
NetComponent* NetworkConfiguration::Find(std::u16string_view id) {
  for (NetComponent& c : components)
    if (SameId(c.id, id)) return &c;
  return nullptr;
}

// Simulates another program holding the lock. With refusals 2, the first attempt lowers the count
// to 1, the second to 0 and frees the lock, and the third succeeds. With 0 the lock stays held
// until ReleaseLockElsewhere.
void NetworkConfiguration::HoldLockElsewhere(std::u16string description, int refusals) {
  elsewhere = std::move(description);
  elsewhere_refusals = refusals;
}

void NetworkConfiguration::ReleaseLockElsewhere() {
  elsewhere.reset();
  elsewhere_refusals = 0;
}

std::optional<std::u16string> NetworkConfiguration::LockHolder() const {
  // A root of this store takes precedence over the simulated other program. An empty result means
  // that the lock is free.
  if (lock_owner != nullptr) return lock_owner_description;
  return elsewhere;
}

// Records the call, then looks for a configured result under exactly that name. An empty optional
// tells the caller to go on. The entry is not used up, so the call keeps failing while it is
// there.
std::optional<HRESULT> NetworkConfiguration::Call(const std::string& call) {
  calls.push_back(call);
  auto it = fail.find(call);
  if (it == fail.end()) return std::nullopt;
  return it->second;
}

// Null when no machine is current, which CreateNetCfg reports as an unregistered class.
NetworkConfiguration* CurrentNetworkConfiguration() {
  Machine* machine = Machine::Current();
  return machine ? &machine->Get<NetworkConfiguration>() : nullptr;
}

HRESULT CreateNetCfg(REFIID riid, void** ppv) {
  NetworkConfiguration* store = CurrentNetworkConfiguration();
  if (store == nullptr) return REGDB_E_CLASSNOTREG;
  auto* root = new Root(*store);
  HRESULT hr = root->QueryInterface(riid, ppv);
  root->Release();
  return hr;
}

}  // namespace sim::win32
