/*
 * Turns a byte stream into a fixed character grid: write() handles control codes and passes other
 * bytes to put(), both moving one shared cursor.
 */
#include "terminal_screen.h"

#include <algorithm>

namespace tqx {

TerminalScreen::TerminalScreen() {
    for (auto& r : m_rows)
        r = QByteArray(kColumns, kBlank);
}

void TerminalScreen::write(const QByteArray& bytes) {
    for (const char byte : bytes) {
        const auto code = static_cast<unsigned char>(byte);
        switch (code) {
        case 0:
            break;
        case 8:
            // Backspace at column 0 does nothing, so it cannot undo a wrap.
            if (m_column > 0) {
                --m_column;
                m_rows[m_row][m_column] = kBlank;
            }
            break;
        case 10:
            lineFeed();
            break;
        case 13:
            m_column = 0;
            break;
        default:
            put(code);
            break;
        }
    }
}

void TerminalScreen::put(unsigned char code) {
    m_rows[m_row][m_column] = static_cast<char>(code);
    // Wraps at once, keeping m_column within 0..79: 80 glyphs from column 0 and then a line feed
    // advance two rows.
    if (++m_column == kColumns) {
        m_column = 0;
        lineFeed();
    }
}

void TerminalScreen::lineFeed() {
    if (m_row < kRows - 1) {
        ++m_row;
        return;
    }
    // On the bottom row m_row stays at 14; the old top row moves to the end and is blanked for
    // reuse.
    std::rotate(m_rows.begin(), m_rows.begin() + 1, m_rows.end());
    m_rows.back().fill(kBlank);
}

QByteArray TerminalScreen::row(int index) const {
    return m_rows.at(index);
}

unsigned char TerminalScreen::cell(int rowIndex, int column) const {
    return static_cast<unsigned char>(m_rows.at(rowIndex).at(column));
}

} // namespace tqx
