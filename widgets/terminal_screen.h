// The device-output pane's screen: 80 x 15 cells of raw byte codes and a cursor, with no
// terminal emulation. Only NUL (ignored), backspace, line feed and carriage return act;
// every other byte is a glyph. Lines scroll off the top and are gone; nothing clears it.
#pragma once

#include <QByteArray>
#include <array>

namespace tqx {

class TerminalScreen {
public:
    static constexpr int kColumns = 80;
    static constexpr int kRows = 15;
    static constexpr char kBlank = ' ';

    TerminalScreen();

    void write(const QByteArray& bytes);

    // One row's 80 byte codes, blanks included.
    QByteArray row(int index) const;
    unsigned char cell(int rowIndex, int column) const;
    int cursorRow() const { return m_row; }
    int cursorColumn() const { return m_column; }

private:
    void lineFeed();
    void put(unsigned char code);

    std::array<QByteArray, kRows> m_rows;
    int m_row = 0;
    int m_column = 0;
};

} // namespace tqx
