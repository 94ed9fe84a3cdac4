/*
 * Builds the machine from registered loaders and takes it down again. Loaders wait in one
 * process-wide list; run_loaders() walks it with a cursor and adds the component each one returns.
 * ending() and then shutdown() go through the components newest first, so later ones can still
 * rely on earlier ones. m_ guards the component list and is released before components say goodbye
 * or are destroyed.
 */
#include "machine.h"

#include <utility>

#include "boot.h"

namespace pc {

namespace {
struct NamedLoader {
  const char* name;
  Loader loader;
  SettingsCheck check;
  std::vector<std::string> settings;
};
// Built on first use, so a static initialiser in another source file can register a loader
// whatever the initialisation order.
std::vector<NamedLoader>& loaders() {
  static std::vector<NamedLoader> l;
  return l;
}
}  // namespace

void register_loader(const char* name, Loader loader, SettingsCheck check,
                     std::vector<std::string> settings) {
  loaders().push_back(
      NamedLoader{name, std::move(loader), std::move(check), std::move(settings)});
}

std::vector<std::string> loader_setting_names() {
  std::vector<std::string> names;
  for (const NamedLoader& l : loaders()) names.insert(names.end(), l.settings.begin(), l.settings.end());
  return names;
}

// Returns the first fault found, or an empty string; loaders without a check are passed over.
std::string check_loader_settings() {
  for (const NamedLoader& l : loaders()) {
    if (!l.check) continue;
    std::string fault = l.check();
    if (!fault.empty()) return fault;
  }
  return "";
}

Machine::Machine()
    : code_(memory_), pic_(std::make_unique<Pic>(cpu_, code_, memory_)) {
  ports_.attach(Pic::kCommandPort, 2, pic_.get());
  // Every vector starts at one IRET, as a BIOS leaves unused vectors, except
  // the user range 60h..6Fh, which DOS leaves null.
  static const byte iret[] = {0xCF};
  far_void dummy = code_.install(iret, [](Regs&) {});
  for (int v = 0; v < 256; ++v) {
    far_void h = (v >= 0x60 && v <= 0x6F) ? far_void{0, 0} : dummy;
    // Each vector takes four bytes, offset first and then segment: that of 21h is at 84h and 86h.
    memory_.poke16(v * 4u, h.off);
    memory_.poke16(v * 4u + 2, h.seg);
  }
}

// Components go while the memory, ports and other members they may use still exist; left to the
// member destructors, that would depend on declaration order.
Machine::~Machine() {
  pic_->stop();
  shutdown();
}

Component* Machine::add(std::unique_ptr<Component> c) {
  // The mutex is recursive because run_loaders() already holds it when it calls this.
  std::lock_guard<std::recursive_mutex> g(m_);
  components_.push_back(std::move(c));
  return components_.back().get();
}

void Machine::remove(Component* c) {
  std::unique_ptr<Component> gone;
  {
    std::lock_guard<std::recursive_mutex> g(m_);
    for (auto it = components_.begin(); it != components_.end(); ++it) {
      if (it->get() == c) {
        gone = std::move(*it);
        components_.erase(it);
        break;
      }
    }
  }
  // destroyed outside the lock: a component's threads may still call in
}

void Machine::run_loaders() {
  std::lock_guard<std::recursive_mutex> g(m_);
  while (loaders_run_ < loaders().size()) {
    // A copy, since registering can reallocate the list and leave a reference dangling. The cursor
    // moves before the loader runs, so a nested call does not run it twice.
    NamedLoader l = loaders()[loaders_run_++];  // a loader may register more
    if (l.check) {
      std::string fault = l.check();
      if (!fault.empty()) refuse_setting(fault);
    }
    if (auto c = l.loader(*this)) add(std::move(c));
  }
}

bool Machine::loaders_pending() const {
  std::lock_guard<std::recursive_mutex> g(m_);
  return loaders_run_ < loaders().size();
}

void Machine::ending() {
  // Plain pointers, valid only while nobody removes a component before the loop below is done.
  std::vector<Component*> all;
  {
    std::lock_guard<std::recursive_mutex> g(m_);
    for (auto& c : components_) all.push_back(c.get());
  }
  // without the lock: a component's goodbye may wait on its device
  for (auto it = all.rbegin(); it != all.rend(); ++it) (*it)->ending();
}

// Takes one component at a time and destroys it outside the lock, so its threads can finish calls
// that need m_. The list is looked at afresh each time, and a second call finds it empty and
// returns.
void Machine::shutdown() {
  for (;;) {
    std::unique_ptr<Component> c;
    {
      std::lock_guard<std::recursive_mutex> g(m_);
      if (components_.empty()) return;
      c = std::move(components_.back());
      components_.pop_back();
    }
    c.reset();
  }
}

// Constructed at the first call and destroyed at normal program exit, which runs shutdown() if
// nobody has.
Machine& machine() {
  static Machine m;
  return m;
}

}  // namespace pc
