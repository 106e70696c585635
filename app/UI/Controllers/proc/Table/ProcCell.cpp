/*
 * Works out the text, colour and search mark of one table cell from a process row. paint fetches
 * the row's node from the index and passes it with the column identifier to refresh, and paintCell
 * draws the result. ProcIconCell calls the static textColorOf and searchStringOf too, so a change
 * to either also affects the name column.
 */
#include "ProcCell.h"

#include "ProcTreeController.h"
#include "TableCellInsets.h"
#include "Util.h"

namespace {
constexpr uint32_t kStopped = 4; // SSTOP
}

ProcCell::ProcCell(QObject* parent) : TextCellDelegate(parent) {
    edge.left = tableCellInsets.left;
    edge.right = 10;
    lineBreakMode = LineBreakMode::byTruncatingTail;
}

std::optional<QColor> ProcCell::textColorOf(const ProcNode& node) {
    if (node.stat() == kStopped)
        return QColor(128, 128, 128); // the system grey
    return std::nullopt;
}

// Needs a row with a search model whose column matches the identifier; when the word is unset
// there, the result is empty as well.
QString ProcCell::searchStringOf(const ProcNode& node, const QString& identifier) {
    const SearchModel* search = node.searchM.get();
    if (search && search->column && QString::fromStdString(search->column->name) == identifier)
        return QString::fromStdString(search->word.value_or(std::string()));
    return QString();
}

ProcCell::Shown ProcCell::refresh(const ProcNode& node, const QString& identifier) {
    Shown shown;
    const std::string id = identifier.toStdString();
    // Byte counts and flags get their own wording here; an identifier that matches none of these
    // goes to node.value, which gives an empty text for an unknown key.
    if (id == "mem_virtual")
        shown.text = QString::fromStdString(byteSizeText(double(node.mem_virtual())));
    else if (id == "mem_resident")
        shown.text = QString::fromStdString(byteSizeText(double(node.mem_resident())));
    else if (id == "diskio_bytesread")
        shown.text = QString::fromStdString(byteSizeText(double(node.diskio_bytesread())));
    else if (id == "diskio_byteswritten")
        shown.text = QString::fromStdString(byteSizeText(double(node.diskio_byteswritten())));
    else if (id == "sandBox")
        shown.text = node.sandBox() ? QStringLiteral("是") : QStringLiteral("否");
    else if (id == "restricted")
        shown.text = node.restricted() ? QStringLiteral("是") : QStringLiteral("否");
    else
        shown.text = QString::fromStdString(node.value(id));
    shown.textColor = textColorOf(node);
    shown.searchString = searchStringOf(node, identifier);
    return shown;
}

void ProcCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const ProcNode* node = ProcTreeController::nodeOf(index);
    if (!node || identifier.isEmpty()) {
        paintCell(painter, option, index, QString(), QString(), std::nullopt);
        return;
    }
    const Shown shown = refresh(*node, identifier);
    paintCell(painter, option, index, shown.text, shown.searchString, shown.textColor);
}
