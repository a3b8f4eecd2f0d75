package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import org.junit.jupiter.api.Test;

/**
 * The permission hints are one table for the Java layer and the bring-up
 * tool (the system property "uartlink.hints" names it): every row is what
 * the Java layer says for that group.
 */
class AccessHintTest {
    @Test
    void everyGroupOfTheTableGetsItsHint() throws Exception {
        String table = System.getProperty("uartlink.hints");
        assertNotNull(table, "the system property uartlink.hints names no table");
        int rows = 0;
        for (String line : Files.readAllLines(Paths.get(table), StandardCharsets.UTF_8)) {
            if (line.isEmpty() || line.startsWith("#")) continue;
            int tab = line.indexOf('\t');
            assertTrue(tab > 0, "not GROUP<tab>HINT: " + line);
            String group = line.substring(0, tab);
            assertEquals(line.substring(tab + 1), Messages.groupHint(group.equals("-") ? null : group), "group " + group);
            rows++;
        }
        assertTrue(rows >= 4, "only " + rows + " rows in " + table);
    }
}
