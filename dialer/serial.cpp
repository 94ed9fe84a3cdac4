/*
 * Drives one PC COM port through its UART registers, with two ring buffers between the interrupt
 * handler and the program. Received bytes go from the handler into rx_queue and leave through
 * rx_queue_get; outgoing bytes enter by tx_queue_put and are written to the UART by the handler
 * once start_transmitter has enabled its interrupt. Port choice and line settings are globals that
 * port_open reads, so they must be set before it. port_close puts back the interrupt vector and
 * PIC mask that port_open saved.
 */
#include "serial.h"

#include <atomic>

#include "dosio.h"

// Each mask has a single zero bit, the one for its IRQ: 0xEF clears bit 4 for IRQ 4, whose vector
// is 8 + 4 = 0x0C. COM1 and COM3 share a line, as do COM2 and COM4.
const com_port_entry com_port_table[4] = {
    {"COM1", 0x3F8, 0x0C, 4, 0xEF},
    {"COM2", 0x2F8, 0x0B, 3, 0xF7},
    {"COM3", 0x3E8, 0x0C, 4, 0xEF},
    {"COM4", 0x2E8, 0x0B, 3, 0xF7},
};

// Divisors of 115200, low and high bytes apart: index 3 gives 0x000C = 12, so 9600 baud; index 0
// gives 96, so 1200.
const divisor_bytes divisor_table = {
    {0x60, 0x30, 0x18, 0x0C, 0x06, 0x03},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
};

uint16 baud_index = 3;
uint16 parity_bits = 0x00;
uint16 data_bits = 3;
uint16 stop_bits = 0;

uint16 port_base = 0x3F8;
uint16 port_vector = 0x0C;
uint8 port_enable_mask = 0xEF;
uint16 port_registers[7] = {0x3F8, 0x3F9, 0x3FA, 0x3FB, 0x3FC, 0x3FD, 0x3FE};

// The gap between the marks keeps RTS from toggling on every byte: it drops at 768 waiting bytes
// and returns at 256. The 256 slots above the high mark take what the peer sends before it reacts.
byte_queue rx_queue = {0, 0, 0, QUEUE_SIZE, 768, 256};
byte_queue tx_queue = {0, 0, 0, QUEUE_SIZE, 768, 256};
uint8 rx_queue_data[QUEUE_SIZE];
uint8 tx_queue_data[QUEUE_SIZE];

far_void saved_vector;
uint8 saved_pic_mask;

// The counts are the words both contexts look at; they are read and written
// whole, the data before the count.
static uint16 count_of(byte_queue* q) {
  // Acquire here pairs with the release in set_count, so whoever sees a raised count also sees the
  // byte stored before it.
  return std::atomic_ref<uint16>(q->count).load(std::memory_order_acquire);
}

static void set_count(byte_queue* q, uint16 n) {
  std::atomic_ref<uint16>(q->count).store(n, std::memory_order_release);
}

uint16 tx_queue_count(void) { return count_of(&tx_queue); }

static void set_port_registers(uint16 base) {
  for (int16 i = 0; i < 7; i++) port_registers[i] = uint16(base + i);
}

// Resets variables only; no UART or PIC register is written.
void serial_reset(void) {
  baud_index = 3;
  parity_bits = 0x00;
  data_bits = 3;
  stop_bits = 0;
  port_base = com_port_table[0].base;
  port_vector = com_port_table[0].vector;
  port_enable_mask = com_port_table[0].enable_mask;
  set_port_registers(port_base);
  rx_queue = byte_queue{0, 0, 0, QUEUE_SIZE, 768, 256};
  tx_queue = byte_queue{0, 0, 0, QUEUE_SIZE, 768, 256};
  saved_vector = far_void{0, 0};
  saved_pic_mask = 0;
}

// Takes the digit as a character: '3' picks row 2, so the registers become 0x3E8 to 0x3EE.
// Anything else returns 0 and leaves the current port selected.
int16 port_select(char c) {
  if (c < '1' || c > '4') return 0;
  const com_port_entry* row = &com_port_table[c - '1'];
  port_base = row->base;
  port_vector = row->vector;
  port_enable_mask = row->enable_mask;
  set_port_registers(port_base);
  set_display_text(DISPLAY_PORT, row->name);
  return 1;
}

void io_pause(void) {
  // Volatile keeps the compiler from removing the loop, whose only purpose is to take time between
  // port accesses.
  volatile int16 rounds = 0;
  for (int16 i = 0; i < 10; i++) rounds = int16(rounds + 1);
}

void rts_on(void) {
  io_pause();
  port_out(port_registers[REG_MCR], MCR_ALL_ON);
  io_pause();
}

void rts_off(void) {
  io_pause();
  // Clears bit 1 alone, so DTR stays up and so does OUT2, which gates the UART's interrupt line on
  // a PC.
  port_out(port_registers[REG_MCR], MCR_RTS_OFF);
  io_pause();
}

void set_modem_control(uint8 value) { port_out(port_registers[REG_MCR], value); }

void rx_queue_put(uint8 b) {
  uint16 count = count_of(&rx_queue);
  // A byte arriving at a full queue is dropped without notice.
  if (count >= rx_queue.capacity) return;
  rx_queue_data[rx_queue.put_index] = b;
  count++;
  set_count(&rx_queue, count);
  rx_queue.put_index++;
  if (rx_queue.put_index >= rx_queue.capacity) rx_queue.put_index = 0;
  if (count >= rx_queue.high_mark) rts_off();
}

int16 rx_queue_get(void) {
  uint16 count = count_of(&rx_queue);
  if (count == 0) return -1;
  uint8 b = rx_queue_data[rx_queue.get_index];
  count--;
  set_count(&rx_queue, count);
  rx_queue.get_index++;
  if (rx_queue.get_index >= rx_queue.capacity) rx_queue.get_index = 0;
  if (count <= rx_queue.low_mark) rts_on();
  // The int16 result keeps a received 0xFF (255) distinct from the -1 of an empty queue.
  return b;
}

void tx_queue_put(uint8 b) {
  uint16 count = count_of(&tx_queue);
  if (count >= tx_queue.capacity) return;
  tx_queue_data[tx_queue.put_index] = b;
  set_count(&tx_queue, uint16(count + 1));
  tx_queue.put_index++;
  if (tx_queue.put_index >= tx_queue.capacity) tx_queue.put_index = 0;
}

int16 tx_queue_get(void) {
  uint16 count = count_of(&tx_queue);
  if (count == 0) return -1;
  uint8 b = tx_queue_data[tx_queue.get_index];
  set_count(&tx_queue, uint16(count - 1));
  tx_queue.get_index++;
  if (tx_queue.get_index >= tx_queue.capacity) tx_queue.get_index = 0;
  return b;
}

// Call after queueing bytes: enabling this interrupt while the holding register is empty raises it
// at once, and the handler fetches the first byte. With an empty queue the handler would just
// switch it off again.
void start_transmitter(void) {
  uint8 ier = port_in(port_registers[REG_IER]);
  io_pause();
  port_out(port_registers[REG_IER], uint8(ier | 0x02));
  io_pause();
}

// A 16550 whose FIFOs are on has them cleared and set to trigger at 8
// bytes; an 8250/16450, or a 16550 with FIFOs off, is left alone.
static void reset_fifos(void) {
  uint8 iir = port_in(port_registers[REG_IIR]);
  if (iir & 0x80) port_out(port_registers[REG_FCR], 0x87);
}

static void drain_receiver(void) {
  while (port_in(port_registers[REG_LSR]) & 0x01) {
    io_pause();
    port_in(port_registers[REG_RBR]);
    io_pause();
  }
}

void uart_interrupt_handler(void) {
  disable_interrupts();
  // Serves sources until IIR bit 0 reports none pending. The PIC input is edge-triggered on a PC,
  // so leaving with one still pending would hold the line up and no new edge would come.
  for (;;) {
    io_pause();
    uint8 iir = port_in(port_registers[REG_IIR]);
    io_pause();
    if (iir & 0x01) break;
    // The mask drops the FIFO bits and bit 3, so a character time-out, 0xCC on a 16550, also lands
    // in case 4.
    switch (iir & 0x07) {
      case 0:  // modem status
        port_in(port_registers[REG_MSR]);
        break;
      case 2: {  // transmitter holding register empty
        int16 b = tx_queue_get();
        if (b != -1) {
          port_out(port_registers[REG_THR], uint8(b));
        } else {
          // Nothing left to send, so bit 1 of IER is cleared until start_transmitter sets it
          // again.
          uint8 ier = port_in(port_registers[REG_IER]);
          io_pause();
          port_out(port_registers[REG_IER], uint8(ier & 0xFD));
        }
        io_pause();
        break;
      }
      case 4:  // received data, or the 16550 character time-out
        while (port_in(port_registers[REG_LSR]) & 0x01) {
          io_pause();
          uint8 c = port_in(port_registers[REG_RBR]);
          io_pause();
          rx_queue_put(c);
        }
        break;
      case 6:  // receiver line status
        port_in(port_registers[REG_LSR]);
        break;
      default:
        break;
    }
  }
  disable_interrupts();
  io_pause();
  port_out(PIC_COMMAND, 0x20);
  io_pause();
}

void port_open(void) {
  saved_vector = dos_get_vector(port_vector);
  disable_interrupts();
  io_pause();
  port_out(port_registers[REG_IER], 0x00);
  ms_delay(250);
  reset_fifos();
  drain_receiver();
  uint8 v = uint8(parity_bits | stop_bits | data_bits);
  // Bit 7 switches offsets 0 and 1 to the divisor latch. With the defaults v is 0x03, so LCR gets
  // 0x83, then the latch 12 and 0.
  port_out(port_registers[REG_LCR], uint8(v | 0x80));
  io_pause();
  port_out(port_registers[REG_DLL], divisor_table.low[baud_index]);
  io_pause();
  port_out(port_registers[REG_DLM], divisor_table.high[baud_index]);
  io_pause();
  // Must come before the IER write below, which would otherwise land in the divisor's high byte.
  port_out(port_registers[REG_LCR], v);
  io_pause();
  port_out(port_registers[REG_MCR], MCR_ALL_ON);
  io_pause();
  port_out(port_registers[REG_IER], 0x01);
  io_pause();
  port_out(port_registers[REG_IER], 0x01);
  io_pause();
  dos_set_vector(port_vector, interrupt_entry(uart_interrupt_handler));
  io_pause();
  saved_pic_mask = port_in(PIC_MASK);
  io_pause();
  // The AND unmasks this port's IRQ and keeps the other lines as they were: 0xB8 becomes 0xA8 for
  // COM1. It follows the vector change so that the first interrupt finds the handler in place.
  port_out(PIC_MASK, uint8(port_enable_mask & saved_pic_mask));
  io_pause();
  enable_interrupts();
}

// Expects the same port to be selected as at port_open, since the saved vector goes back to
// whatever port_vector now names. DTR is left raised, so closing does not itself signal a hang-up.
void port_close(void) {
  disable_interrupts();
  port_out(port_registers[REG_IER], 0x00);
  ms_delay(250);
  reset_fifos();
  drain_receiver();
  port_out(port_registers[REG_MCR], MCR_ALL_ON);
  io_pause();
  port_out(port_registers[REG_IER], 0x01);
  io_pause();
  port_out(port_registers[REG_IER], 0x01);
  io_pause();
  port_out(PIC_MASK, saved_pic_mask);
  io_pause();
  dos_set_vector(port_vector, saved_vector);
  io_pause();
  enable_interrupts();
}

// Holds DTR low for a second with RTS still up, then raises it again; a modem set to follow DTR
// drops the call.
void port_hangup_pulse(void) {
  port_out(port_registers[REG_MCR], MCR_DTR_OFF);
  ms_delay(1000);
  port_out(port_registers[REG_MCR], MCR_ALL_ON);
}
