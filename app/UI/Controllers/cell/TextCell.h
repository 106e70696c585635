#pragma once

#include "AttributedString.h"
#include "NSEdgeInsets.h"
#include "QXTextField.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QWidget>

#include <functional>

// A table cell of one line of text. The owner sets `text`, `searchString` and `edge`, then calls
// updateHighlight(): every hit of the search word (String::ranges under Local's search mode) gets the
// background "#ffa924", and the text keeps its field's truncation. The cell is its text field's delegate:
// edits are reported through didChang and endEdit.
//
// Tables of many rows paint these cells through TextCellDelegate, which draws the same text and hits.
class TextCell : public QWidget {
    Q_OBJECT
  public:
    // Tag of the constructor that leaves setupTextField() to the subclass's own constructor (a
    // subclass that replaces setupTextField() uses it and then calls its setupTextField()).
    struct DeferSetup {};

    explicit TextCell(QWidget* parent = nullptr);
    TextCell(DeferSetup, QWidget* parent = nullptr);
    ~TextCell() override;

    NSEdgeInsets edge;
    QString searchString;
    QString text;
    std::function<void(TextCell*)> didChang;
    std::function<void(TextCell*)> endEdit;

    QXTextField* textField() const { return textField_.data(); }
    void setTextField(QXTextField* field);

    // Creates the text field: not bordered, clear, not editable, not selectable, truncated at the tail;
    // pinned left and right at offset 0 and centred vertically; the cell is its delegate.
    virtual void setupTextField();
    // Shows `text` with the hits of `searchString` marked.
    void updateHighlight();
    // Places the text field from `edge`: left edge.left in, right edge.right in.
    void makeTextFieldConstraints();

    void controlTextDidChange();
    void controlTextDidEndEditing();

    // The search-hit highlight colour, "#ffa924".
    static QColor highlightColor();
    // `text` with every hit of `word` (under the shared search mode) in the highlight colour and a
    // paragraph line-break mode of `mode`.
    static AttributedString highlighted(const QString& text, const QString& word, LineBreakMode mode);

  private:
    QPointer<QXTextField> textField_;
    QHBoxLayout* layout_ = nullptr;
};
