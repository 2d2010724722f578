#include "catalogue/ParamKinds.h"

#include "catalogue/ParamAccess.h"
#include "catalogue/ParamRoles.h"
#include "catalogue/PluginCalls.h"
#include "platform/ModuleReference.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>

#include <map>
#include <mutex>

namespace morlex::ParamKinds
{
namespace
{
using namespace Steinberg;

/** The VST3 flags of each parameter, by the parameter id as the framework writes it. */
using Flags = std::map<juce::String, int32>;

/** The host a side controller is initialised with: it names itself and makes nothing. */
class SideHost final : public Vst::IHostApplication
{
public:
    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        const char16 text[] = { 'H', 'a', 'l', 'v', 'a', 'r', 'd', 'i', 'n', 0 };
        for (size_t i = 0; i < sizeof (text) / sizeof (text[0]); ++i)
            name[i] = text[i];
        return kResultOk;
    }

    tresult PLUGIN_API createInstance (TUID, TUID, void** object) override
    {
        *object = nullptr;
        return kNotImplemented;
    }

    tresult PLUGIN_API queryInterface (const TUID iid, void** object) override
    {
        if (FUnknownPrivate::iidEqual (iid, Vst::IHostApplication_iid) || FUnknownPrivate::iidEqual (iid, FUnknown_iid))
        {
            *object = this;
            return kResultOk;
        }
        *object = nullptr;
        return kNoInterface;
    }

    // Static for the process: no count to keep.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

SideHost& sideHost()
{
    static SideHost host;
    return host;
}

struct ComponentOf final : juce::ExtensionsVisitor
{
    void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
    Vst::IComponent* component = nullptr;
};

Flags readFlags (Vst::IEditController& controller)
{
    Flags flags;
    const auto count = controller.getParameterCount();
    for (int32 i = 0; i < count; ++i)
    {
        Vst::ParameterInfo info {};
        if (controller.getParameterInfo (i, info) == kResultOk)
            flags[juce::String ((juce::uint32) info.id)] = info.flags;
    }
    return flags;
}

/** The plug-in's module as the framework loaded it from the bundle; nullptr when it is not loaded. */
void* holdPluginModule (const juce::PluginDescription& description)
{
    const juce::File bundle (description.fileOrIdentifier);
    if (bundle.existsAsFile())
        return holdLoadedModule (bundle);
    for (const auto& folder : bundle.getChildFile ("Contents").findChildFiles (juce::File::findDirectories, false, "*-linux"))
        if (auto* module = holdLoadedModule (folder.getChildFile (bundle.getFileNameWithoutExtension() + ".so")))
            return module;
    return nullptr;
}

/** The flags as the plug-in's controller tells them: the component's own, or a side one from the factory. */
Flags controllerFlags (Vst::IComponent& component, const juce::PluginDescription& description)
{
    Vst::IEditController* own = nullptr;
    if (component.queryInterface (Vst::IEditController_iid, reinterpret_cast<void**> (&own)) == kResultOk && own != nullptr)
    {
        auto flags = readFlags (*own);
        own->release();
        return flags;
    }

    TUID controllerId {};
    if (component.getControllerClassId (controllerId) != kResultOk)
        return {};

    void* module = holdPluginModule (description);
    if (module == nullptr)
        return {};

    Flags flags;
    using GetFactory = IPluginFactory* (PLUGIN_API*) ();
    if (auto get = reinterpret_cast<GetFactory> (moduleSymbol (module, "GetPluginFactory")))
    {
        // The factory's reference is not given back: not every plug-in counts one per call, and
        // one too few would end the factory the framework still uses. The module stays loaded anyway.
        if (auto* factory = get())
        {
            Vst::IEditController* controller = nullptr;
            if (factory->createInstance (controllerId, Vst::IEditController_iid, reinterpret_cast<void**> (&controller)) == kResultOk
                && controller != nullptr)
            {
                if (controller->initialize (&sideHost()) == kResultOk)
                {
                    flags = readFlags (*controller);
                    controller->terminate();
                }
                controller->release();
            }
        }
    }
    dropModuleReference (module);
    return flags;
}

/** The VST3 flags of the instance's plug-in, read once per plug-in and process. */
Flags vst3Flags (juce::AudioProcessor& processor)
{
    auto* instance = dynamic_cast<juce::AudioPluginInstance*> (&processor);
    if (instance == nullptr)
        return {};
    ComponentOf visitor;
    instance->getExtensions (visitor);
    if (visitor.component == nullptr)
        return {};

    static std::mutex lock;
    static std::map<juce::String, Flags> known;
    const auto description = instance->getPluginDescription();
    const auto key = description.createIdentifierString();
    {
        const std::lock_guard<std::mutex> guard (lock);
        if (const auto found = known.find (key); found != known.end())
            return found->second;
    }

    // A plug-in whose side controller throws or fails is judged by the framework's marks alone.
    Flags flags;
    callCatching ([&] { flags = controllerFlags (*visitor.component, description); });
    const std::lock_guard<std::mutex> guard (lock);
    known[key] = flags;
    return flags;
}

/**
    Without the plug-in's flags, the program selector is the one stepped parameter that names
    itself a program and has a step for every program (as the framework's own VST3 wrapper
    makes it); -1 when there is none or more than one.
*/
int unflaggedProgramSelector (juce::AudioProcessor& instance)
{
    const int programs = instance.getNumPrograms();
    if (programs < 2)
        return -1;
    int found = -1;
    const auto& parameters = instance.getParameters();
    for (int index = 0; index < parameters.size(); ++index)
    {
        auto& parameter = *parameters[index];
        if (parameter.isDiscrete() && parameter.getNumSteps() == programs && parameter.getName (128).containsIgnoreCase ("program"))
        {
            if (found >= 0)
                return -1;
            found = index;
        }
    }
    return found;
}
} // namespace

std::vector<Kind> of (juce::AudioProcessor& instance)
{
    const auto flags = vst3Flags (instance);
    const auto* bypassParameter = instance.getBypassParameter();
    const auto& parameters = instance.getParameters();
    const int programSelector = flags.empty() ? unflaggedProgramSelector (instance) : -1;

    std::vector<Kind> kinds;
    kinds.reserve ((size_t) parameters.size());
    for (int index = 0; index < parameters.size(); ++index)
    {
        auto& parameter = *parameters[index];
        const auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*> (&parameter);
        const auto found = hosted != nullptr ? flags.find (hosted->getParameterID()) : flags.end();

        // Where the plug-in's flags are known they say what is read-only: a setting that a host
        // may not automate is still a setting. Meters are read-only whatever they claim.
        const bool flagged = found != flags.end();
        const int32 bits = flagged ? found->second : 0;
        const bool readOnly = flagged ? (bits & Vst::ParameterInfo::kIsReadOnly) != 0
                                            || ParamAccess::isMeterCategory (parameter.getCategory())
                                      : ParamAccess::isReadOnly (parameter, nullptr, index);

        auto kind = Kind::setting;
        if (readOnly)
            kind = Kind::readOnly;
        else if ((bits & Vst::ParameterInfo::kIsProgramChange) != 0 || index == programSelector)
            kind = Kind::program;
        else if ((bits & Vst::ParameterInfo::kIsBypass) != 0 || &parameter == bypassParameter
                 || parameterRole (parameter.getName (128), {}) == "bypass")
            kind = Kind::bypass;
        kinds.push_back (kind);
    }
    return kinds;
}

Kind at (const std::vector<Kind>& kinds, int index)
{
    return index >= 0 && (size_t) index < kinds.size() ? kinds[(size_t) index] : Kind::setting;
}

juce::String refusal (Kind kind)
{
    switch (kind)
    {
        case Kind::readOnly:
            return "is read-only: the plugin reports it (a meter or a figure of its own); read it with get_params";
        case Kind::program:
            return "selects the plugin's factory programs; load one with load_preset";
        case Kind::bypass:
            return "is the plugin's own bypass switch; bypass the slot with chain_edit";
        case Kind::setting:
            break;
    }
    return {};
}
} // namespace morlex::ParamKinds
