#include "vfs/drive_change_sink.hpp"

#include <utility>

#include "kit/cell.hpp"

namespace cloudapi::vfs {

using kit::Cell;

namespace {

Cell<std::shared_ptr<const DriveChangeSink>>& drive_sink() {
    static Cell<std::shared_ptr<const DriveChangeSink>> sink;
    return sink;
}

}  // namespace

void set_drive_change_sink(DriveChangeSink sink) {
    drive_sink().set(sink ? std::make_shared<const DriveChangeSink>(std::move(sink)) : nullptr);
}

std::shared_ptr<const DriveChangeSink> drive_change_sink() { return drive_sink().get(); }

}  // namespace cloudapi::vfs
