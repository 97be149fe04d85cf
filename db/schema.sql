-- Schema of the shared talent database. Loaded into a fresh, empty database.
--
-- Conventions: text ids VARCHAR(64); names VARCHAR(255); URLs and addresses
-- VARCHAR(1024); money DOUBLE (the service computes every amount as a
-- double and stores it exactly as computed, e.g. 300 / 0.9); date-times
-- DATETIME NULL (NULL means "not set").
--
-- tools/gen_dao.py reads this file to generate the access objects and row
-- records. It understands one column per line; a trailing comment containing
-- "gen:" tunes the record: "gen: json=KEY" names the JSON key of a column,
-- "gen: no-record" leaves the column out of the row record.

SET NAMES utf8mb4;

-- ---------------------------------------------------------------------------
-- Talents
-- ---------------------------------------------------------------------------

-- One row per talent (WeChat user of the mini-program), with balances and profile flags.
CREATE TABLE `vorsee_talent_info` (
  `id` VARCHAR(64) NOT NULL DEFAULT '',
  `talent_wx_openid` VARCHAR(64) NOT NULL DEFAULT '',
  `avatar` VARCHAR(1024) NOT NULL DEFAULT '',
  `talent_wx_nickname` VARCHAR(255) NOT NULL DEFAULT '',
  `income` DOUBLE NOT NULL DEFAULT 0,
  `withdrawing` DOUBLE NOT NULL DEFAULT 0,
  `canwithdraw` DOUBLE NOT NULL DEFAULT 0,
  `withdrawed` DOUBLE NOT NULL DEFAULT 0,
  `point` BIGINT NOT NULL DEFAULT 0,
  `talent_phone_number` VARCHAR(64) NOT NULL DEFAULT '',
  `talent_age_bracket` INT NOT NULL DEFAULT 0,
  `talent_nationality` INT NOT NULL DEFAULT 0,
  `visit_store_region` INT NOT NULL DEFAULT 0,
  `is_bind_info` INT NOT NULL DEFAULT 0,
  `is_bind_account` INT NOT NULL DEFAULT 0,
  `is_bind_location` INT NOT NULL DEFAULT 0,
  `is_bind_bank` INT NOT NULL DEFAULT 0,
  `in_blacklist` INT NOT NULL DEFAULT 0,
  `task_all` INT NOT NULL DEFAULT 0,
  `task_apply` INT NOT NULL DEFAULT 0,
  `task_execute` INT NOT NULL DEFAULT 0,
  `task_end` INT NOT NULL DEFAULT 0,
  `create_date` DATETIME NULL DEFAULT NULL,
  `last_login_date` DATETIME NULL DEFAULT NULL,
  `apply_num` INT NOT NULL DEFAULT 0,
  `user_type` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_talent_wx_openid` (`talent_wx_openid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- A talent's accounts on social platforms (several per talent and platform allowed).
CREATE TABLE `vorsee_platform_account_info` (
  `account_id` BIGINT NOT NULL AUTO_INCREMENT,
  `talent_id` VARCHAR(64) NOT NULL DEFAULT '',
  `platform_id` INT NOT NULL DEFAULT 0,
  `platform_nickname` VARCHAR(255) NOT NULL DEFAULT '',
  `platform_type` VARCHAR(255) NOT NULL DEFAULT '',
  `home_page_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `fans_count` BIGINT NOT NULL DEFAULT 0,
  `home_page_capture_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `bind_date` DATETIME NULL DEFAULT NULL,
  `deleted` INT NOT NULL DEFAULT 0,
  `updated_at` DATETIME NULL DEFAULT NULL,
  `updated_person` BIGINT NOT NULL DEFAULT 0,
  `updated_admin_id` VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (`account_id`),
  KEY `idx_talent_platform` (`talent_id`, `platform_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- A talent's delivery addresses for samples; at most one per talent has default_tag 1.
CREATE TABLE `vorsee_talent_delivery_address` (
  `address_id` BIGINT NOT NULL AUTO_INCREMENT,
  `talent_id` VARCHAR(64) NOT NULL DEFAULT '',
  `region_code` INT NOT NULL DEFAULT 0,
  `detail_addr` VARCHAR(1024) NOT NULL DEFAULT '',
  `phone_number` VARCHAR(64) NOT NULL DEFAULT '',
  `receiver_name` VARCHAR(255) NOT NULL DEFAULT '',
  `default_tag` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`address_id`),
  KEY `idx_talent_id` (`talent_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- A talent's payout details (bank card and Alipay); one row per talent.
CREATE TABLE `vorssee_talent_bank` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `talent_id` VARCHAR(64) NOT NULL DEFAULT '',
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  `phone` VARCHAR(64) NOT NULL DEFAULT '',
  `bank` VARCHAR(255) NOT NULL DEFAULT '',
  `bank_card_number` VARCHAR(64) NOT NULL DEFAULT '',
  `bank_open_address` INT NOT NULL DEFAULT 0,
  `alipay_number` VARCHAR(255) NOT NULL DEFAULT '',
  `alipay_real_name` VARCHAR(255) NOT NULL DEFAULT '',
  `alipay_card_id` VARCHAR(64) NOT NULL DEFAULT '',
  `bank_card_id` VARCHAR(64) NOT NULL DEFAULT '',
  `create_at` DATETIME NULL DEFAULT NULL,
  `update_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_talent_id` (`talent_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---------------------------------------------------------------------------
-- Seeding projects and tasks
-- ---------------------------------------------------------------------------

-- Seeding projects published by brands.
CREATE TABLE `project_info` (
  `project_id` VARCHAR(64) NOT NULL DEFAULT '',
  `project_name` VARCHAR(255) NOT NULL DEFAULT '',
  `project_status` INT NOT NULL DEFAULT 0,
  `project_type` INT NOT NULL DEFAULT 0,
  `project_platform` INT NOT NULL DEFAULT 0,
  `project_form` INT NOT NULL DEFAULT 0,
  `talent_type` VARCHAR(255) NOT NULL DEFAULT '',
  `recruit_ddl` DATETIME NULL DEFAULT NULL,
  `content_type` INT NOT NULL DEFAULT 0,
  `project_detail` TEXT NOT NULL DEFAULT '',
  `apply_num` INT NOT NULL DEFAULT 0,
  `recruit_num` INT NOT NULL DEFAULT 0,
  `enterprise_id` VARCHAR(64) NOT NULL DEFAULT '',
  `product_id` BIGINT NOT NULL DEFAULT 0,
  `created_at` DATETIME NULL DEFAULT NULL,
  `updated_at` DATETIME NULL DEFAULT NULL,
  `fee_form` VARCHAR(64) NOT NULL DEFAULT '',
  `auto_fail_at` DATETIME NULL DEFAULT NULL,
  `auto_task_id` BIGINT NOT NULL DEFAULT 0,
  `auto_default_id` BIGINT NOT NULL DEFAULT 0,
  `payment_amount` DOUBLE NOT NULL DEFAULT 0,
  `pay_at` DATETIME NULL DEFAULT NULL,
  `auto_script_break_at` DATETIME NULL DEFAULT NULL,
  `auto_sketch_break_at` DATETIME NULL DEFAULT NULL,
  `fail_reason` INT NOT NULL DEFAULT 0,
  `pass_at` DATETIME NULL DEFAULT NULL,
  `finish_at` DATETIME NULL DEFAULT NULL,
  `estimated_cost` DOUBLE NOT NULL DEFAULT 0,
  `is_read` INT NOT NULL DEFAULT 0,
  `settlement_amount` DOUBLE NOT NULL DEFAULT 0,
  `product_snap` MEDIUMTEXT NOT NULL DEFAULT '',
  `product_photo_snap` MEDIUMTEXT NOT NULL DEFAULT '',
  `submit_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`project_id`),
  KEY `idx_type_status` (`project_type`, `project_status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Pictures of a project's detail page.
CREATE TABLE `project_photo` (
  `project_photo_id` BIGINT NOT NULL DEFAULT 0,
  `photo_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `photo_uid` VARCHAR(255) NOT NULL DEFAULT '',
  `project_id` VARCHAR(64) NOT NULL DEFAULT '',
  `created_at` DATETIME NULL DEFAULT NULL,
  `file_name` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`project_photo_id`),
  KEY `idx_project_id` (`project_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Recruiting tiers of a project: fan range, fee form and price; numbered by strategy_id.
CREATE TABLE `recruit_strategy` (
  `recruit_strategy_id` BIGINT NOT NULL DEFAULT 0,
  `fee_form` INT NOT NULL DEFAULT 0,
  `strategy_id` BIGINT NOT NULL DEFAULT 0,
  `followers_low` BIGINT NOT NULL DEFAULT 0,
  `followers_up` BIGINT NOT NULL DEFAULT 0,
  `recruit_number` INT NOT NULL DEFAULT 0,
  `offer` DOUBLE NOT NULL DEFAULT 0,
  `t_offer` DOUBLE NOT NULL DEFAULT 0,
  `project_id` VARCHAR(64) NOT NULL DEFAULT '',
  `service_charge` DOUBLE NOT NULL DEFAULT 0,
  `selected_number` INT NOT NULL DEFAULT 0,
  `waiting_number` INT NOT NULL DEFAULT 0,
  `delivered_number` INT NOT NULL DEFAULT 0,
  `signed_number` INT NOT NULL DEFAULT 0,
  `max_offer` BIGINT NOT NULL DEFAULT 0,
  `min_offer` BIGINT NOT NULL DEFAULT 0,
  `fan_number` BIGINT NOT NULL DEFAULT 0,
  `play_number` BIGINT NOT NULL DEFAULT 0,
  `like_number` BIGINT NOT NULL DEFAULT 0,
  `collect_number` BIGINT NOT NULL DEFAULT 0,
  `comment_number` BIGINT NOT NULL DEFAULT 0,
  `finish_number` BIGINT NOT NULL DEFAULT 0,
  `total_offer` DOUBLE NOT NULL DEFAULT 0,
  PRIMARY KEY (`recruit_strategy_id`),
  KEY `idx_project_strategy` (`project_id`, `strategy_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The platform's price list: service rate (per mille) by fee form, platform and fan range.
CREATE TABLE `info_pricing_strategy` (
  `id` BIGINT NOT NULL DEFAULT 0,
  `project_type` INT NOT NULL DEFAULT 0,
  `strategyId` VARCHAR(64) NOT NULL DEFAULT '',  -- gen: json=strategy_id
  `fee_form` INT NOT NULL DEFAULT 0,
  `platform` INT NOT NULL DEFAULT 0,
  `fans_low` BIGINT NOT NULL DEFAULT 0,
  `fans_up` BIGINT NOT NULL DEFAULT 0,
  `service_charge` DOUBLE NOT NULL DEFAULT 0,
  `base_offer` DOUBLE NOT NULL DEFAULT 0,
  `status` INT NOT NULL DEFAULT 0,
  `service_rate` INT NOT NULL DEFAULT 0,
  `update_id` BIGINT NOT NULL DEFAULT 0,
  `update_at` DATETIME NULL DEFAULT NULL,
  `create_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_fee_form_platform` (`fee_form`, `platform`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One talent's task in one seeding project, with frozen snapshots, money and stage.
CREATE TABLE `vorsee_task_info` (
  `task_id` VARCHAR(64) NOT NULL DEFAULT '',
  `project_id` VARCHAR(64) NOT NULL DEFAULT '',
  `talent_id` VARCHAR(64) NOT NULL DEFAULT '',
  `account_id` BIGINT NOT NULL DEFAULT 0,
  `strategy_id` BIGINT NOT NULL DEFAULT 0,
  `talent_platform_info_snap` TEXT NOT NULL DEFAULT '',
  `talent_personal_info_snap` TEXT NOT NULL DEFAULT '',
  `talent_post_addr_snap` TEXT NOT NULL DEFAULT '',
  `task_reward` DOUBLE NOT NULL DEFAULT 0,
  `settle_amount` DOUBLE NOT NULL DEFAULT 0,
  `all_payment` DOUBLE NOT NULL DEFAULT 0,
  `real_payment` DOUBLE NOT NULL DEFAULT 0,
  `service_rate` INT NOT NULL DEFAULT 0,
  `service_charge` DOUBLE NOT NULL DEFAULT 0,
  `fee_form` INT NOT NULL DEFAULT 0,
  `err_break_rate` INT NOT NULL DEFAULT 0,
  `script_break_rate` INT NOT NULL DEFAULT 0,
  `sketch_break_rate` INT NOT NULL DEFAULT 0,
  `link_break_rate` INT NOT NULL DEFAULT 0,
  `data_break_rate` INT NOT NULL DEFAULT 0,
  `task_stage` INT NOT NULL DEFAULT 0,
  `task_status` INT NOT NULL DEFAULT 0,
  `logistics_status` INT NOT NULL DEFAULT 0,
  `script_status` INT UNSIGNED NOT NULL DEFAULT 0,
  `sketch_status` INT UNSIGNED NOT NULL DEFAULT 0,
  `link_status` INT UNSIGNED NOT NULL DEFAULT 0,
  `data_status` INT UNSIGNED NOT NULL DEFAULT 0,
  `complete_status` INT NOT NULL DEFAULT 0,
  `update_at` DATETIME NULL DEFAULT NULL,
  `create_date` DATETIME NULL DEFAULT NULL,
  `select_date` DATETIME NULL DEFAULT NULL,
  `delivery_date` DATETIME NULL DEFAULT NULL,
  `complete_date` DATETIME NULL DEFAULT NULL,
  `withdraw_date` DATETIME NULL DEFAULT NULL,
  `cur_default_type` INT NOT NULL DEFAULT 0,
  `withdraw_status` INT NOT NULL DEFAULT 0,
  `lead_team_id` VARCHAR(64) NOT NULL DEFAULT '',
  `team_id` VARCHAR(64) NOT NULL DEFAULT '',
  `settle_status` INT NOT NULL DEFAULT 0,
  `team_income` DOUBLE NOT NULL DEFAULT 0,
  `team_point` BIGINT NOT NULL DEFAULT 0,
  `cur_break_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`task_id`),
  KEY `idx_talent_stage` (`talent_id`, `task_stage`),
  KEY `idx_project_id` (`project_id`),
  KEY `idx_team_id` (`team_id`),
  KEY `idx_lead_team_id` (`lead_team_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Sample shipping or store-visit/coupon arrangement of a task; one row per task.
CREATE TABLE `vorsee_task_logistics` (
  `logistics_id` BIGINT NOT NULL AUTO_INCREMENT,
  `company_name` VARCHAR(255) NOT NULL DEFAULT '',
  `logistics_number` VARCHAR(255) NOT NULL DEFAULT '',
  `explorestore_starttime` DATETIME NULL DEFAULT NULL,
  `explorestore_endtime` DATETIME NULL DEFAULT NULL,
  `explorestore_period` VARCHAR(255) NOT NULL DEFAULT '',
  `coupon_code_information` TEXT NOT NULL DEFAULT '',
  `task_id` VARCHAR(64) NOT NULL DEFAULT '',
  `delivery_time` DATETIME NULL DEFAULT NULL,
  `things_type` INT NOT NULL DEFAULT 0,
  `signed_time` DATETIME NULL DEFAULT NULL,
  `auto_sign_at` DATETIME NULL DEFAULT NULL,
  `auto_script_break_at` DATETIME NULL DEFAULT NULL,
  `auto_sketch_break_at` DATETIME NULL DEFAULT NULL,
  `status` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`logistics_id`),
  UNIQUE KEY `uk_task_id` (`task_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Default (breach) cases opened against a task.
CREATE TABLE `vorsee_contract_info` (
  `contract_id` BIGINT NOT NULL AUTO_INCREMENT,
  `task_id` VARCHAR(64) NOT NULL DEFAULT '',
  `project_id` VARCHAR(64) NOT NULL DEFAULT '',
  `break_type` INT NOT NULL DEFAULT 0,
  `settlement_amount` DOUBLE NOT NULL DEFAULT 0,
  `break_at` DATETIME NULL DEFAULT NULL,
  `handle_at` DATETIME NULL DEFAULT NULL,
  `terminate_at` DATETIME NULL DEFAULT NULL,
  `default_status` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`contract_id`),
  KEY `idx_task_id` (`task_id`),
  KEY `idx_project_id` (`project_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Automatic deadline settings of a project or selection, in whole hours.
CREATE TABLE `info_auto_task` (
  `auto_task_id` BIGINT NOT NULL DEFAULT 0,
  `sign_in_offline` INT NOT NULL DEFAULT 0,
  `sign_in_virtual` INT NOT NULL DEFAULT 0,
  `review_in_mv` INT NOT NULL DEFAULT 0,
  `review_unlimited` INT NOT NULL DEFAULT 0,
  `postreview` INT NOT NULL DEFAULT 0,
  `case_close` INT NOT NULL DEFAULT 0,
  `invalid` INT NOT NULL DEFAULT 0,
  `draft_default_in_pic` INT NOT NULL DEFAULT 0,
  `draft_default_in_mv` INT NOT NULL DEFAULT 0,
  `script_default` INT NOT NULL DEFAULT 0,
  `link_breach` INT NOT NULL DEFAULT 0,
  `case_close_default` INT NOT NULL DEFAULT 0,
  `selectioninvalid` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`auto_task_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Script versions of a task (is_submit 0: the current unsubmitted draft).
CREATE TABLE `vorssee_script_info` (
  `script_id` BIGINT NOT NULL AUTO_INCREMENT,
  `task_id` VARCHAR(64) NOT NULL DEFAULT '',
  `title` VARCHAR(255) NOT NULL DEFAULT '',
  `content` TEXT NOT NULL DEFAULT '',
  `revise_opinion` TEXT NOT NULL DEFAULT '',
  `is_submit` INT NOT NULL DEFAULT 0,
  `is_review` INT NOT NULL DEFAULT 0,
  `is_ok` INT NOT NULL DEFAULT 0,
  `create_at` DATETIME NULL DEFAULT NULL,
  `submit_at` DATETIME NULL DEFAULT NULL,
  `agree_at` DATETIME NULL DEFAULT NULL,
  `reject_at` DATETIME NULL DEFAULT NULL,
  `auto_agree_at` DATETIME NULL DEFAULT NULL,
  `auto_sketch_break_at` DATETIME NULL DEFAULT NULL,
  `auto_script_break_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`script_id`),
  KEY `idx_task_id` (`task_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Sketch (first full draft) versions of a task.
CREATE TABLE `vorssee_sketch_info` (
  `sketch_id` BIGINT NOT NULL AUTO_INCREMENT,
  `task_id` VARCHAR(64) NOT NULL DEFAULT '',
  `title` VARCHAR(255) NOT NULL DEFAULT '',
  `type` INT NOT NULL DEFAULT 0,
  `content` TEXT NOT NULL DEFAULT '',
  `revise_opinion` TEXT NOT NULL DEFAULT '',
  `is_submit` INT NOT NULL DEFAULT 0,
  `is_review` INT NOT NULL DEFAULT 0,
  `is_ok` INT NOT NULL DEFAULT 0,
  `create_at` DATETIME NULL DEFAULT NULL,
  `agree_at` DATETIME NULL DEFAULT NULL,
  `reject_at` DATETIME NULL DEFAULT NULL,
  `submit_at` DATETIME NULL DEFAULT NULL,
  `auto_agree_at` DATETIME NULL DEFAULT NULL,
  `auto_link_break_at` DATETIME NULL DEFAULT NULL,
  `auto_sketch_break_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`sketch_id`),
  KEY `idx_task_id` (`task_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Pictures or video files of a sketch.
CREATE TABLE `vorssee_sketch_photo` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `sketch_id` BIGINT NOT NULL DEFAULT 0,
  `photo_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `photo_uid` VARCHAR(255) NOT NULL DEFAULT '',
  `symbol` INT NOT NULL DEFAULT 0,
  `create_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_sketch_id` (`sketch_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Link versions of a task: the address of the published post.
CREATE TABLE `vorssee_link_info` (
  `link_id` BIGINT NOT NULL AUTO_INCREMENT,
  `task_id` VARCHAR(64) NOT NULL DEFAULT '',
  `link_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `photo_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `revise_opinion` TEXT NOT NULL DEFAULT '',
  `is_submit` INT NOT NULL DEFAULT 0,
  `is_review` INT NOT NULL DEFAULT 0,
  `is_ok` INT NOT NULL DEFAULT 0,
  `create_at` DATETIME NULL DEFAULT NULL,
  `submit_at` DATETIME NULL DEFAULT NULL,
  `agree_at` DATETIME NULL DEFAULT NULL,
  `reject_at` DATETIME NULL DEFAULT NULL,
  `auto_agree_at` DATETIME NULL DEFAULT NULL,
  `auto_data_break_at` DATETIME NULL DEFAULT NULL,
  `auto_link_break_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`link_id`),
  KEY `idx_task_id` (`task_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Performance-data versions of a task: plays, likes, comments, saves.
CREATE TABLE `vorssee_data_info` (
  `data_id` BIGINT NOT NULL AUTO_INCREMENT,
  `task_id` VARCHAR(64) NOT NULL DEFAULT '',
  `play_number` BIGINT NOT NULL DEFAULT 0,
  `like_number` BIGINT NOT NULL DEFAULT 0,
  `comment_number` BIGINT NOT NULL DEFAULT 0,
  `collect_number` BIGINT NOT NULL DEFAULT 0,
  `photo_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `revise_opinion` TEXT NOT NULL DEFAULT '',
  `is_submit` INT NOT NULL DEFAULT 0,
  `is_review` INT NOT NULL DEFAULT 0,
  `is_ok` INT NOT NULL DEFAULT 0,
  `create_at` DATETIME NULL DEFAULT NULL,
  `submit_at` DATETIME NULL DEFAULT NULL,
  `agree_at` DATETIME NULL DEFAULT NULL,
  `reject_at` DATETIME NULL DEFAULT NULL,
  `auto_agree_at` DATETIME NULL DEFAULT NULL,
  `auto_data_break_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`data_id`),
  KEY `idx_task_id` (`task_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Photos of a product; symbol 1 marks the main photo.
CREATE TABLE `vorssee_product_photo` (
  `product_photo_id` BIGINT NOT NULL DEFAULT 0,
  `product_id` BIGINT NOT NULL DEFAULT 0,
  `symbol` INT NOT NULL DEFAULT 0,
  `photo_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `photo_uid` VARCHAR(255) NOT NULL DEFAULT '',
  `created_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`product_photo_id`),
  KEY `idx_product_symbol` (`product_id`, `symbol`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---------------------------------------------------------------------------
-- Product selections and selection tasks
-- ---------------------------------------------------------------------------

-- Product selections (sales-commission campaigns for one product) published by brands.
CREATE TABLE `vorssee_selection_info` (
  `selection_id` VARCHAR(64) NOT NULL DEFAULT '',
  `selection_name` VARCHAR(255) NOT NULL DEFAULT '',
  `enterprise_id` VARCHAR(64) NOT NULL DEFAULT '',
  `product_id` BIGINT NOT NULL DEFAULT 0,
  `content_type` INT NOT NULL DEFAULT 0,
  `selection_status` INT NOT NULL DEFAULT 0,
  `task_mode` INT NOT NULL DEFAULT 0,
  `platform` INT NOT NULL DEFAULT 0,
  `sample_mode` INT NOT NULL DEFAULT 0,
  `product_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `sample_num` INT NOT NULL DEFAULT 0,
  `remain_num` INT NOT NULL DEFAULT 0,
  `commission_rate` DOUBLE NOT NULL DEFAULT 0,
  `estimated_cost` DOUBLE NOT NULL DEFAULT 0,
  `task_reward` DOUBLE NOT NULL DEFAULT 0,
  `sample_condition` TEXT NOT NULL DEFAULT '',
  `reward_condition` TEXT NOT NULL DEFAULT '',
  `settlement_amount` DOUBLE NOT NULL DEFAULT 0,
  `task_ddl` DATETIME NULL DEFAULT NULL,
  `detail` TEXT NOT NULL DEFAULT '',
  `product_snap` MEDIUMTEXT NOT NULL DEFAULT '',
  `product_photo_snap` MEDIUMTEXT NOT NULL DEFAULT '',
  `created_at` DATETIME NULL DEFAULT NULL,
  `updated_at` DATETIME NULL DEFAULT NULL,
  `submit_at` DATETIME NULL DEFAULT NULL,
  `pass_at` DATETIME NULL DEFAULT NULL,
  `pay_at` DATETIME NULL DEFAULT NULL,
  `finish_at` DATETIME NULL DEFAULT NULL,
  `fail_reason` INT NOT NULL DEFAULT 0,
  `is_read` INT NOT NULL DEFAULT 0,
  `auto_task_id` BIGINT NOT NULL DEFAULT 0,
  `auto_fail_at` DATETIME NULL DEFAULT NULL,
  `product_category` INT NOT NULL DEFAULT 0,  -- gen: no-record (only filtered on, never carried)
  PRIMARY KEY (`selection_id`),
  KEY `idx_selection_status` (`selection_status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One talent's sign-up to one selection (a selection task), with frozen snapshots.
CREATE TABLE `vorssee_sec_task_info` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `task_id` VARCHAR(64) NOT NULL DEFAULT '',
  `selection_id` VARCHAR(64) NOT NULL DEFAULT '',
  `talent_id` VARCHAR(64) NOT NULL DEFAULT '',
  `account_id` BIGINT NOT NULL DEFAULT 0,
  `talent_platform_info_snap` TEXT NOT NULL DEFAULT '',
  `talent_personal_info_snap` TEXT NOT NULL DEFAULT '',
  `talent_post_addr_snap` TEXT NOT NULL DEFAULT '',
  `task_reward` DOUBLE NOT NULL DEFAULT 0,
  `talent_payment` DOUBLE NOT NULL DEFAULT 0,
  `is_pay_payment` INT NOT NULL DEFAULT 0,
  `is_pay_reward` INT NOT NULL DEFAULT 0,
  `task_mode` INT NOT NULL DEFAULT 0,
  `sample_mode` INT NOT NULL DEFAULT 0,
  `task_status` INT NOT NULL DEFAULT 0,
  `task_stage` INT NOT NULL DEFAULT 0,
  `create_date` DATETIME NULL DEFAULT NULL,
  `select_date` DATETIME NULL DEFAULT NULL,
  `delivery_date` DATETIME NULL DEFAULT NULL,
  `complete_date` DATETIME NULL DEFAULT NULL,
  `withdraw_date` DATETIME NULL DEFAULT NULL,
  `complete_status` INT NOT NULL DEFAULT 0,
  `logistics_status` INT NOT NULL DEFAULT 0,
  `assignment_status` INT UNSIGNED NOT NULL DEFAULT 0,
  `update_at` DATETIME NULL DEFAULT NULL,
  `withdraw_status` INT NOT NULL DEFAULT 0,
  `lead_team_id` VARCHAR(64) NOT NULL DEFAULT '',
  `team_id` VARCHAR(64) NOT NULL DEFAULT '',
  `team_income` BIGINT NOT NULL DEFAULT 0,
  `team_point` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_task_id` (`task_id`),
  KEY `idx_talent_stage` (`talent_id`, `task_stage`),
  KEY `idx_selection_talent` (`selection_id`, `talent_id`),
  KEY `idx_team_id` (`team_id`),
  KEY `idx_lead_team_id` (`lead_team_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Assignments (published work) uploaded for a selection task.
CREATE TABLE `vorssee_assignment_info` (
  `assignment_id` BIGINT NOT NULL AUTO_INCREMENT,
  `task_id` VARCHAR(64) NOT NULL DEFAULT '',
  `link_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `photo_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `revise_opinion` TEXT NOT NULL DEFAULT '',
  `is_submit` INT NOT NULL DEFAULT 0,
  `is_review` INT NOT NULL DEFAULT 0,
  `is_ok` INT NOT NULL DEFAULT 0,
  `create_at` DATETIME NULL DEFAULT NULL,
  `submit_at` DATETIME NULL DEFAULT NULL,
  `agree_at` DATETIME NULL DEFAULT NULL,
  `reject_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`assignment_id`),
  KEY `idx_task_id` (`task_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Brief files attached to a selection by the brand.
CREATE TABLE `vorssee_sec_brief` (
  `section_brief_id` BIGINT NOT NULL DEFAULT 0,
  `file_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `file_uid` VARCHAR(255) NOT NULL DEFAULT '',
  `selection_id` VARCHAR(64) NOT NULL DEFAULT '',
  `created_at` DATETIME NULL DEFAULT NULL,
  `file_name` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`section_brief_id`),
  KEY `idx_selection_id` (`selection_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Example files attached to a selection by the brand.
CREATE TABLE `vorssee_sec_example` (
  `example_id` BIGINT NOT NULL DEFAULT 0,
  `file_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `file_uid` VARCHAR(255) NOT NULL DEFAULT '',
  `selection_id` VARCHAR(64) NOT NULL DEFAULT '',
  `created_at` DATETIME NULL DEFAULT NULL,
  `file_name` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`example_id`),
  KEY `idx_selection_id` (`selection_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---------------------------------------------------------------------------
-- Earnings and teams
-- ---------------------------------------------------------------------------

-- Incomes credited to talents by other systems; withdrawals take them.
CREATE TABLE `vorssee_talent_income` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `talent_id` VARCHAR(64) NOT NULL DEFAULT '',
  `project_id` VARCHAR(64) NOT NULL DEFAULT '',
  `selection_id` VARCHAR(64) NOT NULL DEFAULT '',
  `task_id` VARCHAR(64) NOT NULL DEFAULT '',
  `sectask_id` VARCHAR(64) NOT NULL DEFAULT '',
  `brand_name` VARCHAR(255) NOT NULL DEFAULT '',
  `task_name` VARCHAR(255) NOT NULL DEFAULT '',
  `team_id` VARCHAR(64) NOT NULL DEFAULT '',
  `income` DOUBLE NOT NULL DEFAULT 0,
  `income_type` INT NOT NULL DEFAULT 0,
  `withdraw_status` INT NOT NULL DEFAULT 0,
  `income_at` DATETIME NULL DEFAULT NULL,
  `withdraw_at` DATETIME NULL DEFAULT NULL,
  `photo_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `type` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_talent_status` (`talent_id`, `withdraw_status`),
  KEY `idx_task_id` (`task_id`),
  KEY `idx_sectask_id` (`sectask_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Withdrawal requests, each with a copy of the payout details at submission.
CREATE TABLE `vorssee_withdraw_record` (
  `withdraw_id` VARCHAR(64) NOT NULL DEFAULT '',
  `talent_id` VARCHAR(64) NOT NULL DEFAULT '',
  `withdraw_amount` DOUBLE NOT NULL DEFAULT 0,
  `amount_payable` DOUBLE NOT NULL DEFAULT 0,
  `pay_point` BIGINT NOT NULL DEFAULT 0,
  `income_id_list` TEXT NOT NULL DEFAULT '',
  `receive_info` TEXT NOT NULL DEFAULT '',
  `status` INT NOT NULL DEFAULT 0,
  `bank_type` INT NOT NULL DEFAULT 0,
  `submit_at` DATETIME NULL DEFAULT NULL,
  `withdraw_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`withdraw_id`),
  KEY `idx_talent_id` (`talent_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Point movements of a talent, credited by other systems.
CREATE TABLE `vorssee_talent_point_record` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `talent_id` VARCHAR(64) NOT NULL DEFAULT '',
  `point_income` BIGINT NOT NULL DEFAULT 0,
  `income_source` VARCHAR(255) NOT NULL DEFAULT '',
  `income_source_id` BIGINT NOT NULL DEFAULT 0,
  `income_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_talent_id` (`talent_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Talent teams: one per leading talent and project or selection, with credited rewards.
CREATE TABLE `vorssee_talent_team` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `team_id` VARCHAR(64) NOT NULL DEFAULT '',
  `talent_id` VARCHAR(64) NOT NULL DEFAULT '',
  `project_id` VARCHAR(64) NOT NULL DEFAULT '',
  `selection_id` VARCHAR(64) NOT NULL DEFAULT '',
  `project_type` INT NOT NULL DEFAULT 0,
  `project_name` VARCHAR(255) NOT NULL DEFAULT '',
  `project_photo` VARCHAR(1024) NOT NULL DEFAULT '',
  `platform` INT NOT NULL DEFAULT 0,
  `team_status` INT NOT NULL DEFAULT 0,
  `num_apply` INT NOT NULL DEFAULT 0,
  `num_apply_success` INT NOT NULL DEFAULT 0,
  `num_end` INT NOT NULL DEFAULT 0,
  `point_income` BIGINT NOT NULL DEFAULT 0,
  `money_income` DOUBLE NOT NULL DEFAULT 0,
  `create_at` DATETIME NULL DEFAULT NULL,
  `end_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_team_id` (`team_id`),
  KEY `idx_talent_id` (`talent_id`),
  KEY `idx_project_id` (`project_id`),
  KEY `idx_selection_id` (`selection_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Team reward per kind of task: points and a percentage of the task reward per sign-up.
CREATE TABLE `vorssee_team_reward_config` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `project_type` INT NOT NULL DEFAULT 0,
  `platform` INT NOT NULL DEFAULT 0,
  `task_form` INT NOT NULL DEFAULT 0,
  `content_form` INT NOT NULL DEFAULT 0,
  `reward_reason` INT NOT NULL DEFAULT 0,
  `point` BIGINT NOT NULL DEFAULT 0,
  `money` INT NOT NULL DEFAULT 0,
  `create_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_lookup` (`project_type`, `task_form`, `content_form`, `reward_reason`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---------------------------------------------------------------------------
-- Reference tables (maintained by the operator side)
-- ---------------------------------------------------------------------------

-- Social platforms a talent can publish on.
CREATE TABLE `info_third_platform` (
  `platform_id` INT NOT NULL DEFAULT 0,
  `platform_name` VARCHAR(255) NOT NULL DEFAULT '',
  `platform_icon` VARCHAR(1024) NOT NULL DEFAULT '',
  `platform_table_name` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`platform_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Bank names offered for payout details.
CREATE TABLE `info_bank` (
  `id` INT NOT NULL DEFAULT 0,
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Display names of the seeding task stages.
CREATE TABLE `info_task_stage` (
  `task_stage_id` INT NOT NULL DEFAULT 0,
  `task_stage` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`task_stage_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Display names of the selection task stages.
CREATE TABLE `info_sectask_stage` (
  `task_stage_id` INT NOT NULL DEFAULT 0,
  `task_stage` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`task_stage_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Age brackets a talent can choose.
CREATE TABLE `info_talent_age_bracket` (
  `age_aid` INT NOT NULL DEFAULT 0,
  `age_bracket_discribe` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`age_aid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Content areas a talent can claim.
CREATE TABLE `info_talent_skilled_area` (
  `skilled_id` INT NOT NULL DEFAULT 0,
  `skilled_areas` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`skilled_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Product types.
CREATE TABLE `info_product_type` (
  `product_type_id` INT NOT NULL DEFAULT 0,
  `product_type` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`product_type_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Message texts; a message in a talent's box names one of these rows.
CREATE TABLE `info_message` (
  `id` INT NOT NULL DEFAULT 0,
  `text` VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---------------------------------------------------------------------------
-- Messages, logs, back office
-- ---------------------------------------------------------------------------

-- A talent's message box.
CREATE TABLE `vorssee_message_info` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `message_id` INT NOT NULL DEFAULT 0,
  `message_type` INT NOT NULL DEFAULT 0,
  `talent_id` VARCHAR(64) NOT NULL DEFAULT '',
  `project_name` VARCHAR(255) NOT NULL DEFAULT '',
  `created_at` DATETIME NULL DEFAULT NULL,
  `is_readed` INT NOT NULL DEFAULT 0,
  `is_deleted` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_talent_id` (`talent_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One line per talent action on a seeding task or a selection task.
CREATE TABLE `vorssee_task_log` (
  `log_id` BIGINT NOT NULL AUTO_INCREMENT,
  `task_id` VARCHAR(64) NOT NULL DEFAULT '',
  `content` VARCHAR(1024) NOT NULL DEFAULT '',
  `log_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`log_id`),
  KEY `idx_task_id` (`task_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Back-office users of the platform.
CREATE TABLE `vorssee_user` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user` VARCHAR(64) NOT NULL DEFAULT '',
  `username` VARCHAR(255) NOT NULL DEFAULT '',
  `password` VARCHAR(255) NOT NULL DEFAULT '',
  `real_name` VARCHAR(255) NOT NULL DEFAULT '',
  `role` INT NOT NULL DEFAULT 0,
  `phone` VARCHAR(64) NOT NULL DEFAULT '',
  `email` VARCHAR(255) NOT NULL DEFAULT '',
  `last_login_time` DATETIME NULL DEFAULT NULL,
  `user_state` INT NOT NULL DEFAULT 0,
  `created_at` DATETIME NULL DEFAULT NULL,
  `updated_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Authorisation codes received from Douyin's OAuth redirect (saved by insert-or-update).
CREATE TABLE `info_auth` (
  `id` BIGINT NOT NULL DEFAULT 0,
  `code` VARCHAR(1024) NOT NULL DEFAULT '',
  `state` VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
