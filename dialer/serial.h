// The serial port driver: one COM port, an 8250-family UART under
// interrupts, a receive and a transmit byte queue, RTS flow control.
#ifndef MODEMRUN_SERIAL_H
#define MODEMRUN_SERIAL_H

#include "data.h"

struct com_port_entry {
  const char* name;
  uint16 base;
  uint16 vector;
  uint8 irq;
  uint8 enable_mask;
};

struct divisor_bytes {
  uint8 low[6];
  uint8 high[6];
};

struct byte_queue {
  uint16 get_index;
  uint16 put_index;
  uint16 count;
  uint16 capacity;
  uint16 high_mark;
  uint16 low_mark;
};

#define QUEUE_SIZE 1024

#define MCR_ALL_ON 0x0F
#define MCR_DTR_OFF 0x0E
#define MCR_RTS_OFF 0x0D

// Indexes into port_registers, by the 8250's register names: RBR (read)
// and THR (write) share offset 0, IIR (read) and FCR (write) offset 2,
// and with LCR's divisor latch bit set offsets 0 and 1 are DLL and DLM.
#define REG_RBR 0
#define REG_THR 0
#define REG_DLL 0
#define REG_IER 1
#define REG_DLM 1
#define REG_IIR 2
#define REG_FCR 2
#define REG_LCR 3
#define REG_MCR 4
#define REG_LSR 5
#define REG_MSR 6

#define PIC_COMMAND 0x20
#define PIC_MASK 0x21

extern const com_port_entry com_port_table[4];
extern const divisor_bytes divisor_table;

extern uint16 baud_index;
extern uint16 parity_bits;
extern uint16 data_bits;
extern uint16 stop_bits;

extern uint16 port_base;
extern uint16 port_vector;
extern uint8 port_enable_mask;
extern uint16 port_registers[7];

extern byte_queue rx_queue;
extern byte_queue tx_queue;
extern uint8 rx_queue_data[QUEUE_SIZE];
extern uint8 tx_queue_data[QUEUE_SIZE];

extern far_void saved_vector;
extern uint8 saved_pic_mask;

int16 port_select(char c);
void port_open(void);
void port_close(void);
void port_hangup_pulse(void);
int16 rx_queue_get(void);
void tx_queue_put(uint8 b);
void start_transmitter(void);
void set_modem_control(uint8 value);
// The transmit queue's count, read whole without disabling interrupts.
uint16 tx_queue_count(void);

void rx_queue_put(uint8 b);
int16 tx_queue_get(void);
void rts_on(void);
void rts_off(void);
void io_pause(void);
void uart_interrupt_handler(void);

// Back to the state at program start (tests run the driver many times).
void serial_reset(void);

#endif
