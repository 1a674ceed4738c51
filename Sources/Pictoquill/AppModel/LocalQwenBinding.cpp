/*
 * Turns a LocalQwen controller into the application model's LocalModel, a set of four functions.
 * Each function captures a QPointer to the controller, so it checks on every call whether the
 * controller still exists. If the controller is gone, each function falls back to a harmless
 * result instead of forwarding the call.
 */
#include "LocalQwenBinding.h"

#include "LocalQwen.h"
#include "PictoquillError.h"

#include <QPointer>

namespace {

// The co_return makes this a coroutine, so the exception is stored in the task and rethrown when
// the caller awaits it, not at the call itself.
QCoro::Task<ImageDescription> cancelledGeneration()
{
    throw CancellationError();
    co_return {};
}

QCoro::Task<> nothingToUnload()
{
    co_return;
}

} // namespace

AppModel::LocalModel bindLocalQwen(LocalQwen& qwen)
{
    const QPointer<LocalQwen> controller(&qwen);
    AppModel::LocalModel model;
    model.refresh = [controller] {
        if (controller)
            controller->refresh();
    };
    model.ready = [controller] { return controller && controller->ready(); };
    // The controller's coroutine owns its arguments, so nothing here has to outlive the call.
    model.generateDescription = [controller](QByteArray png, QString context, DescriptionGuidance guidance,
                                    std::stop_token stop) -> QCoro::Task<ImageDescription> {
        // Checked on every call, not at binding time, because the controller can be destroyed
        // after the model was built.
        if (!controller)
            return cancelledGeneration();
        return controller->generateDescription(std::move(png), std::move(context), guidance, std::move(stop));
    };
    model.unload = [controller]() -> QCoro::Task<> {
        if (!controller)
            return nothingToUnload();
        return controller->unload();
    };
    return model;
}
